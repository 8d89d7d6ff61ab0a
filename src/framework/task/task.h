#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

// Periodic background work: each task runs on its own fixed-rate loop while the manager runs.
namespace vlbodvar::framework::task {

using Duration = std::chrono::nanoseconds;

// May veto a single run of a task by returning false.
using Voter = std::function<bool()>;
using VoterFn = Voter;

struct Task {
  std::function<void()> handler;
  // Time between runs; zero (or less) runs the task once per start.
  Duration duration{0};
  // Asked in order before each run; the first false skips that run.
  std::vector<Voter> voters;
  // Used instead of `handler` when set: a run that may wait long gets the manager's stop
  // request, so a stop never waits for it to end on its own.
  std::function<void(std::stop_token)> stoppable_handler = {};
};

template <typename... Voters>
Task New(std::function<void()> handler, Duration duration, Voters... voters) {
  return Task{std::move(handler), duration, std::vector<Voter>{Voter(std::move(voters))...}};
}

// Joins several task lists into one, keeping their order.
std::vector<Task> Combine(std::initializer_list<std::vector<Task>> lists);

class Manager {
 public:
  virtual ~Manager() = default;
  // Starts one background loop per task and returns without waiting for any run.
  virtual common::Error Start() = 0;
  // Signals every loop to end and waits until the current run of each task has finished, for
  // at most kStopBound. Runs still going after that are abandoned by ending the process: they
  // use components that are about to be destroyed. Must not be called from a task's own handler.
  virtual common::Error Stop() = 0;
};

// How long Stop waits for runs in progress.
inline constexpr std::chrono::seconds kStopBound{10};

// A stopped manager over a fixed list of tasks; intervals are kept on `clock` (the system clock
// when null). Destroying a running manager stops it.
std::unique_ptr<Manager> NewManager(std::vector<Task> tasks, common::ClockPtr clock = nullptr);

}  // namespace vlbodvar::framework::task
