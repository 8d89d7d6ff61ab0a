#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"

namespace vlbodvar::command {

// What a finished program printed on standard output and standard error, interleaved as it
// wrote them, and why it failed: it could not be started, exited non-zero, was killed or ran
// past its deadline.
struct Output {
  std::string output;
  common::Error error;
  // The start of `output` was left out to keep it within a cap.
  bool cut = false;
};

// How much of a program's standard error a StandardError run keeps: the last this many bytes,
// where a failing program explains itself. What it writes before them is read and dropped.
inline constexpr size_t kMaxStandardErrorKept = 64 * 1024;

// One prepared program run.
class Command {
 public:
  virtual ~Command() = default;
  // Runs the program to its end. The output gathered so far is returned on failure too.
  virtual Output CombinedOutput() = 0;
  // Runs the program to its end with its standard output discarded; `output` holds what it
  // wrote on standard error, at most its last kMaxStandardErrorKept bytes. Runners that cannot
  // tell the streams apart give both.
  virtual Output StandardError() { return CombinedOutput(); }
  // As StandardError, and ended on a stop request as CombinedOutputUntilStopped is.
  virtual Output StandardErrorUntilStopped(std::stop_token stop, common::Duration after_stop) {
    (void)stop;
    (void)after_stop;
    return StandardError();
  }
  // As CombinedOutput; once `stop` is requested, the program gets at most `after_stop` more and
  // is then ended as at its deadline. Runners that start no process ignore the stop.
  virtual Output CombinedOutputUntilStopped(std::stop_token stop, common::Duration after_stop) {
    (void)stop;
    (void)after_stop;
    return CombinedOutput();
  }
  // Runs the program to its end with the open file `fd` as its standard output and standard
  // error; `output` stays empty. No pipe connects it to this process, so none of its writes
  // fails once this process is gone: it may outlive it, e.g. when it replaces it. A stop is
  // handled as by CombinedOutputUntilStopped when `stop` can be requested. Runners that start
  // no process write the output they would have returned to `fd`.
  virtual Output CombinedOutputToFile(int fd, std::stop_token stop, common::Duration after_stop);
};

// Prepares program runs: the name (looked up on the search path when it has no slash) and the
// argument list, passed unchanged. Never a shell. Every run has a deadline: the caller's, or the
// default for the program (see DefaultDeadline).
class Executor {
 public:
  virtual ~Executor() = default;

  // A run with the default deadline of the program.
  std::unique_ptr<Command> Execute(const std::string& name,
                                   const std::vector<std::string>& arguments);
  // A run that is ended when `deadline` of monotonic time has passed since it started.
  virtual std::unique_ptr<Command> ExecuteWithin(common::Duration deadline, const std::string& name,
                                                 const std::vector<std::string>& arguments) = 0;

  // Starts the program without waiting for it and returns once it runs. Its output goes to
  // `log_path` (created or truncated), not to a pipe: nobody may be left to read one, e.g. when
  // the program replaces this one. The run still has its default deadline.
  virtual common::Error StartDetached(const std::string& name,
                                      const std::vector<std::string>& arguments,
                                      const std::string& log_path) = 0;

  // Shorthands for Execute(...)->CombinedOutput() and ExecuteWithin(...)->CombinedOutput().
  Output Run(const std::string& name, const std::vector<std::string>& arguments);
  Output RunWithin(common::Duration deadline, const std::string& name,
                   const std::vector<std::string>& arguments);
  // Execute(...)->CombinedOutputUntilStopped(stop, after_stop).
  Output RunUntilStopped(std::stop_token stop, common::Duration after_stop, const std::string& name,
                         const std::vector<std::string>& arguments);
};

class DetachedReaper;

// Runs real processes. Each child starts in a process group of its own with standard input
// from /dev/null, both output streams on one pipe (or the given file of a detached or file
// run), no other inherited descriptor and a clean signal mask. When its deadline passes, the
// whole group gets SIGTERM and, `grace` later, SIGKILL; the child is reaped either way.
// Detached runs are watched by one thread of the executor, at most
// DetachedReaper::kMaxChildren at once.
class ProcessExecutor final : public Executor {
 public:
  explicit ProcessExecutor(common::ClockPtr clock = nullptr,
                           common::Duration grace = std::chrono::seconds(5));
  ~ProcessExecutor() override;

  std::unique_ptr<Command> ExecuteWithin(common::Duration deadline, const std::string& name,
                                         const std::vector<std::string>& arguments) override;
  common::Error StartDetached(const std::string& name, const std::vector<std::string>& arguments,
                              const std::string& log_path) override;

 private:
  common::ClockPtr clock_;
  common::Duration grace_;
  std::unique_ptr<DetachedReaper> reaper_;
};

}  // namespace vlbodvar::command
