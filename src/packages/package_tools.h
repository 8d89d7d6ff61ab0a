#pragma once

// The one way into the Debian package tools (apt-get, apt, dpkg, dpkg-deb), the signed-package
// installer and the self-upgrade script. They share dpkg's lock: a second tool started while one
// runs fails on it. So every run of them, from whichever part of the program, goes through one
// PackageTools, which lets one run at a time and makes the others wait their turn.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "command/deadlines.h"
#include "command/executor.h"
#include "common/duration.h"
#include "common/error.h"

namespace vlbodvar::packages {

// How long a run of a program may take in all, its wait for its turn included.
using DeadlineRule =
    std::function<common::Duration(const std::string&, const std::vector<std::string>&)>;

class PackageTools {
 public:
  // Runs over `executor`, which must outlive this. A run's deadline is `deadline` of the
  // program (the program's default deadline unless a test says otherwise).
  explicit PackageTools(command::Executor& executor, DeadlineRule deadline = nullptr);
  PackageTools(const PackageTools&) = delete;
  PackageTools& operator=(const PackageTools&) = delete;

  // Waits until no other run holds the tools, then runs the program with its arguments as given
  // (for "sudo", with sudo's own options such as "-n" as the caller writes them) and returns its
  // combined output. The wait counts against the run's deadline: a run that does not get its
  // turn within it fails with "\"<program>\" waited <deadline> for another package tool run",
  // and the run itself gets what is left. Once `stop` is requested, a waiting run ends at once
  // with command::EndedByStop and a running one gets `after_stop` more (see
  // Command::CombinedOutputUntilStopped); without a stop token neither can be cut short.
  command::Output Run(const std::string& name, const std::vector<std::string>& arguments,
                      std::stop_token stop = {},
                      common::Duration after_stop = command::StopAllowance());

  // Run with the open file `fd` as the program's standard output and standard error instead of
  // a pipe: the output is on disk as it is written, and no write of it can fail because this
  // process is gone (an install that restarts this daemon). The returned output is empty.
  command::Output RunToFile(int fd, const std::string& name,
                            const std::vector<std::string>& arguments, std::stop_token stop = {},
                            common::Duration after_stop = command::StopAllowance());

  // Waits for the turn as Run does, starts the program detached with its output going to
  // `log_path` (see Executor::StartDetached) and gives the turn back once it is started: the
  // program (the self-upgrade) replaces this one, which is not there to see it end.
  common::Error StartDetached(const std::string& name, const std::vector<std::string>& arguments,
                              const std::string& log_path);

  // Holds the turn for a sequence of runs that must not have another run between them (a
  // package's name lookup and the install it decides), and returns what `work` returns. The
  // wait for the turn is bounded by `within` and ended by `stop` as Run's is, and fails as it
  // does ("\"<what>\" waited ..."). Runs that `work` makes on this thread take their turn
  // at once; everybody else's wait until `work` has returned.
  common::Error Hold(const std::string& what, common::Duration within, std::stop_token stop,
                     const std::function<common::Error()>& work);

 private:
  using MonoTime = std::chrono::steady_clock::time_point;
  class Turn;

  // Waits until the tools are free or `until` passes or `stop` is requested; on success the
  // caller holds the turn until it calls EndTurn. A thread that holds the turn takes it again
  // at once.
  common::Error TakeTurn(const std::string& program, common::Duration deadline, MonoTime until,
                         std::stop_token stop);
  void EndTurn();
  // Takes the turn as Run describes, then hands the started program to `run`.
  command::Output RunInTurn(const std::string& name, const std::vector<std::string>& arguments,
                            const std::stop_token& stop,
                            const std::function<command::Output(command::Command&)>& run);

  command::Executor& executor_;
  DeadlineRule deadline_;
  std::mutex mutex_;
  std::condition_variable_any turn_free_;
  // The thread that holds the turn, and how many of its calls hold it.
  std::thread::id holder_;
  int depth_ = 0;
};

}  // namespace vlbodvar::packages
