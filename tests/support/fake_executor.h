#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "command/executor.h"

namespace vlbodvar::testing {

// Records every program run (name first, then the arguments), detached ones included, and
// answers from a script: per-program responses first, then the default response. A detached
// start fails with the answer's error.
class FakeExecutor final : public command::Executor {
 public:
  using Call = std::vector<std::string>;
  using Responder = std::function<command::Output(const Call&)>;
  // Decides a run that a stop may end; gets the run's stop request.
  using StopResponder = std::function<command::Output(const Call&, std::stop_token)>;

  // Answers the next run of `name` with `output`/`error` (queued in order).
  void Expect(const std::string& name, std::string output, common::Error error = {}) {
    std::lock_guard lock(mutex_);
    scripted_.push_back({name, command::Output{std::move(output), std::move(error)}});
  }
  // Decides every otherwise unscripted run.
  void SetResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }
  // Decides every otherwise unscripted run that a stop may end (the plain responder when unset).
  void SetStopResponder(StopResponder responder) {
    std::lock_guard lock(mutex_);
    stop_responder_ = std::move(responder);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The deadline of every run in call order (detached runs have none and are left out).
  std::vector<common::Duration> Deadlines() const {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }
  // Per run in call order (detached runs left out): how long a stop lets it go on, or nullopt
  // when no stop can end it.
  std::vector<std::optional<common::Duration>> StopAllowances() const {
    std::lock_guard lock(mutex_);
    return stop_allowances_;
  }
  // The log file of every detached start.
  std::vector<std::string> DetachedLogs() const {
    std::lock_guard lock(mutex_);
    return detached_logs_;
  }

  std::unique_ptr<command::Command> ExecuteWithin(
      common::Duration deadline, const std::string& name,
      const std::vector<std::string>& arguments) override {
    size_t run = 0;
    {
      std::lock_guard lock(mutex_);
      run = deadlines_.size();
      deadlines_.push_back(deadline);
      stop_allowances_.emplace_back();
    }
    return std::make_unique<FakeCommand>(this, MakeCall(name, arguments), run);
  }

  common::Error StartDetached(const std::string& name, const std::vector<std::string>& arguments,
                              const std::string& log_path) override {
    {
      std::lock_guard lock(mutex_);
      detached_logs_.push_back(log_path);
    }
    return Answer(MakeCall(name, arguments)).error;
  }

 private:
  struct Scripted {
    std::string name;
    command::Output output;
  };
  class FakeCommand final : public command::Command {
   public:
    FakeCommand(FakeExecutor* owner, Call call, size_t run)
        : owner_(owner), call_(std::move(call)), run_(run) {}
    command::Output CombinedOutput() override { return owner_->Answer(call_); }
    command::Output CombinedOutputUntilStopped(std::stop_token stop,
                                               common::Duration after_stop) override {
      return owner_->AnswerUntilStopped(call_, run_, std::move(stop), after_stop);
    }
    command::Output StandardErrorUntilStopped(std::stop_token stop,
                                              common::Duration after_stop) override {
      return owner_->AnswerUntilStopped(call_, run_, std::move(stop), after_stop);
    }

   private:
    FakeExecutor* owner_;
    Call call_;
    size_t run_;
  };

  static Call MakeCall(const std::string& name, const std::vector<std::string>& arguments) {
    Call call{name};
    call.insert(call.end(), arguments.begin(), arguments.end());
    return call;
  }

  command::Output AnswerUntilStopped(const Call& call, size_t run, std::stop_token stop,
                                     common::Duration after_stop) {
    StopResponder responder;
    {
      std::lock_guard lock(mutex_);
      stop_allowances_[run] = after_stop;
      if (stop_responder_ && !HasScript(call)) {
        calls_.push_back(call);
        responder = stop_responder_;
      }
    }
    return responder ? responder(call, std::move(stop)) : Answer(call);
  }

  bool HasScript(const Call& call) const {
    for (const auto& entry : scripted_) {
      if (entry.name == call.front()) return true;
    }
    return false;
  }

  command::Output Answer(const Call& call) {
    std::unique_lock lock(mutex_);
    calls_.push_back(call);
    for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
      if (it->name == call.front()) {
        command::Output out = it->output;
        scripted_.erase(it);
        return out;
      }
    }
    Responder responder = responder_;
    lock.unlock();
    return responder ? responder(call) : command::Output{};
  }

  mutable std::mutex mutex_;
  std::deque<Scripted> scripted_;
  std::vector<Call> calls_;
  std::vector<common::Duration> deadlines_;
  std::vector<std::optional<common::Duration>> stop_allowances_;
  StopResponder stop_responder_;
  std::vector<std::string> detached_logs_;
  Responder responder_;
};

}  // namespace vlbodvar::testing
