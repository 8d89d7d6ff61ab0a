#include "framework/task/task.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/stack_trace.h"
#include "log/logger.h"

namespace vlbodvar::framework::task {
namespace {

// One run: voters in order, then the handler. Anything thrown is logged and swallowed so the
// loop carries on.
void GuardedRun(const Task& task) {
  try {
    for (const Voter& voter : task.voters) {
      if (voter && !voter()) return;
    }
    if (task.handler) task.handler();
  } catch (...) {
    log::Error(fmt::format("task manager: panic occurred while running a task: {}",
                           common::DescribeException(std::current_exception())),
               {{"stack", common::StackTrace()}});
  }
}

class TaskManager final : public Manager {
 public:
  explicit TaskManager(std::vector<Task> tasks) : tasks_(std::move(tasks)) {}

  ~TaskManager() override { (void)Stop(); }

  common::Error Start() override {
    std::lock_guard lock(lock_);
    if (running_) {
      return common::Error("task manager: cannot be started as it is already running");
    }
    running_ = true;
    stop_ = std::make_shared<StopSignal>();
    for (const Task& task : tasks_) {
      if (task.duration <= Duration::zero()) {
        loops_.emplace_back([&task] { GuardedRun(task); });
      } else {
        loops_.emplace_back([&task, stop = stop_] { RunContinuously(task, *stop); });
      }
    }
    return {};
  }

  common::Error Stop() override {
    std::lock_guard lock(lock_);
    if (!running_) {
      return common::Error("task manager: cannot be stopped as it is already not running");
    }
    {
      std::lock_guard stop_lock(stop_->mutex);
      stop_->stopped = true;
    }
    stop_->cv.notify_all();
    for (std::thread& loop : loops_) loop.join();
    loops_.clear();
    stop_.reset();
    running_ = false;
    return {};
  }

 private:
  struct StopSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
  };

  // A fixed-rate loop: ticks keep the phase of the loop's start; ticks missed while a run
  // overran collapse into one immediate run.
  static void RunContinuously(const Task& task, StopSignal& stop) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Duration period = task.duration;
    Clock::time_point next_tick = start + period;
    GuardedRun(task);
    for (;;) {
      {
        std::unique_lock lock(stop.mutex);
        if (stop.cv.wait_until(lock, next_tick, [&] { return stop.stopped; })) return;
      }
      // The pending tick is taken now; the next one is the first phase point after it.
      const Duration since_start = Clock::now() - start;
      next_tick = start + (since_start / period + 1) * period;
      GuardedRun(task);
    }
  }

  const std::vector<Task> tasks_;
  std::mutex lock_;
  bool running_ = false;
  std::shared_ptr<StopSignal> stop_;
  std::vector<std::thread> loops_;
};

}  // namespace

std::vector<Task> Combine(std::initializer_list<std::vector<Task>> lists) {
  std::vector<Task> combined;
  for (const auto& list : lists) combined.insert(combined.end(), list.begin(), list.end());
  return combined;
}

std::unique_ptr<Manager> NewManager(std::vector<Task> tasks) {
  return std::make_unique<TaskManager>(std::move(tasks));
}

}  // namespace vlbodvar::framework::task
