/*
 * Runs programs as real child processes. Each ProcessCommand keeps a program's name, arguments,
 * deadline, clock and grace, and each of its run methods spawns a new child, waits through
 * RunningChild and turns the way it ended into an Error. The non-virtual Executor helpers sit on
 * ExecuteWithin: Execute supplies DefaultDeadline, and Run, RunWithin and RunUntilStopped call
 * CombinedOutput or CombinedOutputUntilStopped on the new command. The default
 * CombinedOutputToFile gathers output in memory and then writes it out. StartDetached spawns with
 * output to a log file and hands the child to the DetachedReaper, which also bounds how many there
 * are.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "command/child_process.h"
#include "command/deadlines.h"
#include "command/detached_reaper.h"
#include "command/executor.h"
#include "common/files.h"

namespace vlbodvar::command {
namespace {

// Checks a failed wait first, then a non-zero exit, then a killing signal; an exit with code 0
// gives no error. E.g. a child calling exit(3) gives "exit status 3".
common::Error ExitError(const RunningChild::Ended& ended) {
  if (ended.wait_error) return ended.wait_error;
  if (WIFEXITED(ended.status) && WEXITSTATUS(ended.status) != 0) {
    return common::Errorf("exit status {}", WEXITSTATUS(ended.status));
  }
  if (WIFSIGNALED(ended.status)) {
    return common::Errorf("signal: {}", strsignal(WTERMSIG(ended.status)));
  }
  return {};
}

class ProcessCommand final : public Command {
 public:
  ProcessCommand(std::string name, std::vector<std::string> arguments, common::Duration deadline,
                 common::ClockPtr clock, common::Duration grace)
      : name_(std::move(name)),
        arguments_(std::move(arguments)),
        deadline_(deadline),
        clock_(std::move(clock)),
        grace_(grace) {}

  // Each call spawns a new child. An empty stop_token cannot be stopped, so these runs end only by
  // exit or deadline.
  Output CombinedOutput() override { return Run(/*discard_output=*/false, {}, {}); }
  Output StandardError() override { return Run(/*discard_output=*/true, {}, {}); }
  Output StandardErrorUntilStopped(std::stop_token stop, common::Duration after_stop) override {
    return Run(/*discard_output=*/true, std::move(stop), after_stop);
  }

  Output CombinedOutputUntilStopped(std::stop_token stop, common::Duration after_stop) override {
    return Run(/*discard_output=*/false, std::move(stop), after_stop);
  }

  // The child writes straight into the file; nothing is read here, the child's end is awaited.
  Output CombinedOutputToFile(int fd, std::stop_token stop, common::Duration after_stop) override {
    Output result;
    // The deadline counts from before the spawn, so the time the spawn takes is part of it.
    const common::Clock::MonoTime deadline = clock_->Monotonic() + deadline_;
    // `fd` becomes the child's output; it is neither read nor closed here and stays the caller's.
    auto pid = SpawnChild(name_, arguments_, fd);
    if (!pid) {
      result.error = pid.error();
      return result;
    }
    RunningChild child(*pid, clock_, grace_);
    // With no pipe (-1) and no buffer, the wait only watches the deadline and the stop, so
    // result.output stays empty.
    result.error = RunError(child.Wait(deadline, -1, nullptr, stop, after_stop));
    return result;
  }

 private:
  // The child writes into one pipe: both streams, or standard error alone while its standard
  // output goes to /dev/null.
  Output Run(bool discard_output, std::stop_token stop, common::Duration after_stop) {
    Output result;
    int pipe_fds[2];
    // A failure here is reported before any child exists.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      result.error = common::Errorf("exec: {}", std::strerror(errno));
      return result;
    }
    const common::Clock::MonoTime deadline = clock_->Monotonic() + deadline_;
    // With discard_output the output slot gets -1 and the pipe is passed only as the second
    // stream, so it carries standard error alone.
    auto pid = discard_output ? SpawnChild(name_, arguments_, -1, pipe_fds[1])
                              : SpawnChild(name_, arguments_, pipe_fds[1]);
    // This process closes its write end before looking at the result, so once no child process
    // holds the pipe the read end sees end of file and the wait can finish.
    close(pipe_fds[1]);
    if (!pid) {
      close(pipe_fds[0]);
      result.error = pid.error();
      return result;
    }
    RunningChild child(*pid, clock_, grace_);
    // Standard error alone is an explanation, of which the end matters; the combined output
    // is the program's answer and is kept whole.
    const size_t keep = discard_output ? kMaxStandardErrorKept : RunningChild::kKeepAll;
    // E.g. a child writing 100 KiB of standard error alone leaves its last 64 KiB in `output`, and
    // cut is set from output_cut.
    const RunningChild::Ended ended =
        child.Wait(deadline, pipe_fds[0], &result.output, stop, after_stop, keep);
    close(pipe_fds[0]);
    result.cut = ended.output_cut;
    result.error = RunError(ended);
    return result;
  }

  // A passed deadline wins over the exit status, so a child killed at its deadline is reported as
  // late or stopped, not merely as killed by a signal. A stop request is told apart from the plain
  // deadline.
  common::Error RunError(const RunningChild::Ended& ended) const {
    if (ended.deadline_passed && ended.stopped) {
      return EndedByStop(EffectiveProgram(name_, arguments_));
    }
    if (ended.deadline_passed) {
      return common::Errorf("\"{}\" did not finish within {}", EffectiveProgram(name_, arguments_),
                            common::FormatDuration(deadline_));
    }
    return ExitError(ended);
  }

  std::string name_;
  std::vector<std::string> arguments_;
  common::Duration deadline_;
  common::ClockPtr clock_;
  common::Duration grace_;
};

}  // namespace

// Output is gathered in memory and then written to `fd`. A run error takes precedence over a write
// error, and `output` is cleared, so the output ends up only in the file.
Output Command::CombinedOutputToFile(int fd, std::stop_token stop, common::Duration after_stop) {
  // A token that can never be stopped takes the plain run.
  Output result = stop.stop_possible() ? CombinedOutputUntilStopped(std::move(stop), after_stop)
                                       : CombinedOutput();
  common::Error written = common::WriteAll(fd, "the output file", result.output);
  if (!result.error) result.error = std::move(written);
  result.output.clear();
  return result;
}

std::unique_ptr<Command> Executor::Execute(const std::string& name,
                                           const std::vector<std::string>& arguments) {
  // The deadline comes from the program's name and arguments.
  return ExecuteWithin(DefaultDeadline(name, arguments), name, arguments);
}

Output Executor::Run(const std::string& name, const std::vector<std::string>& arguments) {
  return Execute(name, arguments)->CombinedOutput();
}

Output Executor::RunUntilStopped(std::stop_token stop, common::Duration after_stop,
                                 const std::string& name,
                                 const std::vector<std::string>& arguments) {
  return Execute(name, arguments)->CombinedOutputUntilStopped(std::move(stop), after_stop);
}

Output Executor::RunWithin(common::Duration deadline, const std::string& name,
                           const std::vector<std::string>& arguments) {
  return ExecuteWithin(deadline, name, arguments)->CombinedOutput();
}

// clock_ and grace_ are declared before reaper_, so the reaper is built with the system clock
// already substituted for a null one.
ProcessExecutor::ProcessExecutor(common::ClockPtr clock, common::Duration grace)
    : clock_(common::OrSystemClock(std::move(clock))),
      grace_(grace),
      reaper_(std::make_unique<DetachedReaper>(clock_, grace_)) {}

ProcessExecutor::~ProcessExecutor() = default;

std::unique_ptr<Command> ProcessExecutor::ExecuteWithin(common::Duration deadline,
                                                        const std::string& name,
                                                        const std::vector<std::string>& arguments) {
  // Nothing is started here; a child is spawned only when a run method of the returned command is
  // called.
  return std::make_unique<ProcessCommand>(name, arguments, deadline, clock_, grace_);
}

common::Error ProcessExecutor::StartDetached(const std::string& name,
                                             const std::vector<std::string>& arguments,
                                             const std::string& log_path) {
  // Each detached run is a process that nobody waits for: their number is bounded.
  if (!reaper_->HasRoom()) {
    return common::Errorf("\"{}\" is not started: {} detached runs are still going on",
                          EffectiveProgram(name, arguments), DetachedReaper::kMaxChildren);
  }
  // 0644 applies only when the file is created; an existing log is truncated.
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return common::OsError("open", log_path, errno);
  // The deadline is taken before the spawn and is enforced by the reaper, not here.
  const common::Clock::MonoTime deadline = clock_->Monotonic() + DefaultDeadline(name, arguments);
  auto pid = SpawnChild(name, arguments, log_fd);
  // This process's copy of the log descriptor is closed whether or not the spawn worked.
  close(log_fd);
  if (!pid) return pid.error();
  // Reaped, and ended at its deadline, by the reaper; the program it starts may well end this
  // process first.
  reaper_->Watch(*pid, deadline);
  return {};
}

}  // namespace vlbodvar::command
