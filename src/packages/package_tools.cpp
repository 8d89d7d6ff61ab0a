/*
 * Lets one package tool run at a time through a reentrant turn kept under mutex_ and turn_free_.
 * Each entry point works out the program's deadline, takes the turn with TakeTurn, and holds a
 * Turn whose destructor calls EndTurn on every return path. The holding thread may take the turn
 * again, which only raises depth_, so runs made inside Hold's work never wait on themselves. Run
 * and RunToFile share RunInTurn, which gives the started command only the time the wait left over.
 */
#include "packages/package_tools.h"

#include <utility>

namespace vlbodvar::packages {

// Gives the turn back when the run that took it ends, however it ends.
class PackageTools::Turn {
 public:
  explicit Turn(PackageTools& tools) : tools_(tools) {}
  ~Turn() { tools_.EndTurn(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  PackageTools& tools_;
};

PackageTools::PackageTools(command::Executor& executor, DeadlineRule deadline)
    : executor_(executor), deadline_(std::move(deadline)) {
  // A null rule falls back to the program's default deadline, so deadline_ can always be called.
  if (!deadline_) deadline_ = command::DefaultDeadline;
}

command::Output PackageTools::Run(const std::string& name,
                                  const std::vector<std::string>& arguments, std::stop_token stop,
                                  common::Duration after_stop) {
  return RunInTurn(name, arguments, stop, [&](command::Command& run) {
    // Without a stop token that can be requested, the plain combined output is used and after_stop
    // plays no part.
    if (!stop.stop_possible()) return run.CombinedOutput();
    return run.CombinedOutputUntilStopped(stop, after_stop);
  });
}

command::Output PackageTools::RunToFile(int fd, const std::string& name,
                                        const std::vector<std::string>& arguments,
                                        std::stop_token stop, common::Duration after_stop) {
  return RunInTurn(name, arguments, stop, [&](command::Command& run) {
    return run.CombinedOutputToFile(fd, stop, after_stop);
  });
}

command::Output PackageTools::RunInTurn(
    const std::string& name, const std::vector<std::string>& arguments, const std::stop_token& stop,
    const std::function<command::Output(command::Command&)>& run) {
  const common::Duration deadline = deadline_(name, arguments);
  const MonoTime start = std::chrono::steady_clock::now();
  const std::string program = command::EffectiveProgram(name, arguments);
  // The wait may last until start + deadline; a failed wait returns empty output carrying the
  // error.
  if (common::Error e = TakeTurn(program, deadline, start + deadline, stop)) return {"", e};
  Turn turn(*this);
  // Example: with a 60s deadline and 45s spent waiting, the command gets 15s; if the wait used it
  // all, the program is never started.
  const common::Duration left = deadline - (std::chrono::steady_clock::now() - start);
  if (left <= common::Duration::zero()) {
    return {"", common::Errorf("\"{}\" did not finish within {}", program,
                               common::FormatDuration(deadline))};
  }
  std::unique_ptr<command::Command> command = executor_.ExecuteWithin(left, name, arguments);
  return run(*command);
}

common::Error PackageTools::StartDetached(const std::string& name,
                                          const std::vector<std::string>& arguments,
                                          const std::string& log_path) {
  const common::Duration deadline = deadline_(name, arguments);
  const MonoTime start = std::chrono::steady_clock::now();
  const std::string program = command::EffectiveProgram(name, arguments);
  // The empty stop token means this wait cannot be cut short, and the turn is given back once the
  // program has started.
  if (common::Error e = TakeTurn(program, deadline, start + deadline, {})) return e;
  Turn turn(*this);
  return executor_.StartDetached(name, arguments, log_path);
}

common::Error PackageTools::Hold(const std::string& what, common::Duration within,
                                 std::stop_token stop, const std::function<common::Error()>& work) {
  const MonoTime start = std::chrono::steady_clock::now();
  if (common::Error e = TakeTurn(what, within, start + within, std::move(stop))) return e;
  Turn turn(*this);
  return work();
}

common::Error PackageTools::TakeTurn(const std::string& program, common::Duration deadline,
                                     MonoTime until, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  // A nested call on the holding thread only counts up, so work inside Hold can run tools.
  if (depth_ > 0 && holder_ == self) {
    ++depth_;
    return {};
  }
  const bool free = turn_free_.wait_until(lock, stop, until, [this] { return depth_ == 0; });
  if (!free) {
    if (stop.stop_requested()) return command::EndedByStop(program);
    return common::Errorf("\"{}\" waited {} for another package tool run", program,
                          common::FormatDuration(deadline));
  }
  holder_ = self;
  depth_ = 1;
  return {};
}

void PackageTools::EndTurn() {
  {
    std::lock_guard lock(mutex_);
    // Only the outermost release clears holder_, and waiters are woken after the lock is dropped.
    if (--depth_ > 0) return;
    holder_ = std::thread::id();
  }
  turn_free_.notify_all();
}

}  // namespace vlbodvar::packages
