#include "framework/task/task.h"

#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/stack_trace.h"
#include "log/logger.h"

namespace vlbodvar::framework::task {
namespace {

// One run: voters in order, then the handler. Anything thrown is logged and swallowed so the
// loop carries on.
void GuardedRun(const Task& task, const std::stop_token& stop) {
  try {
    for (const Voter& voter : task.voters) {
      if (voter && !voter()) return;
    }
    if (task.stoppable_handler) {
      task.stoppable_handler(stop);
    } else if (task.handler) {
      task.handler();
    }
  } catch (...) {
    log::Error(fmt::format("task manager: panic occurred while running a task: {}",
                           common::DescribeException(std::current_exception())),
               {{"stack", common::StackTrace()}});
  }
}

// The loops of one start: how many still run, and a stop source fired by the last one to end,
// so that Stop can wait for them on the clock with a bound.
struct Loops {
  explicit Loops(int count) : remaining(count) {
    if (count == 0) all_done.request_stop();
  }
  void Done() {
    std::lock_guard lock(mutex);
    if (--remaining == 0) all_done.request_stop();
  }

  std::mutex mutex;
  int remaining;
  std::stop_source all_done;
};

class TaskManager final : public Manager {
 public:
  TaskManager(std::vector<Task> tasks, common::ClockPtr clock)
      : tasks_(std::move(tasks)), clock_(common::OrSystemClock(std::move(clock))) {}

  ~TaskManager() override { (void)Stop(); }

  common::Error Start() override {
    std::lock_guard lock(lock_);
    if (running_) {
      return common::Error("task manager: cannot be started as it is already running");
    }
    running_ = true;
    stop_ = std::stop_source();
    loops_ = std::make_shared<Loops>(static_cast<int>(tasks_.size()));
    for (const Task& task : tasks_) {
      threads_.emplace_back([this, &task, stop = stop_.get_token(), loops = loops_] {
        if (task.duration <= Duration::zero()) {
          GuardedRun(task, stop);
        } else {
          RunContinuously(task, stop);
        }
        loops->Done();
      });
    }
    return {};
  }

  common::Error Stop() override {
    std::lock_guard lock(lock_);
    if (!running_) {
      return common::Error("task manager: cannot be stopped as it is already not running");
    }
    stop_.request_stop();
    if (clock_->SleepFor(kStopBound, loops_->all_done.get_token())) {
      // The runs still going use what the program is about to destroy; ending the process is
      // the only way to abandon them safely.
      log::Fatal(fmt::format("task manager: tasks are still running {} s after the stop",
                             kStopBound.count()));
    }
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    loops_.reset();
    running_ = false;
    return {};
  }

 private:
  // A fixed-rate loop: ticks keep the phase of the loop's start; ticks missed while a run
  // overran collapse into one immediate run.
  void RunContinuously(const Task& task, const std::stop_token& stop) const {
    const common::Clock::MonoTime start = clock_->Monotonic();
    const Duration period = task.duration;
    common::Clock::MonoTime next_tick = start + period;
    GuardedRun(task, stop);
    while (clock_->SleepUntil(next_tick, stop)) {
      // The pending tick is taken now; the next one is the first phase point after it.
      const Duration since_start = clock_->Monotonic() - start;
      next_tick = start + (since_start / period + 1) * period;
      GuardedRun(task, stop);
    }
  }

  const std::vector<Task> tasks_;
  const common::ClockPtr clock_;
  std::mutex lock_;
  bool running_ = false;
  std::stop_source stop_;
  std::shared_ptr<Loops> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::vector<Task> Combine(std::initializer_list<std::vector<Task>> lists) {
  std::vector<Task> combined;
  for (const auto& list : lists) combined.insert(combined.end(), list.begin(), list.end());
  return combined;
}

std::unique_ptr<Manager> NewManager(std::vector<Task> tasks, common::ClockPtr clock) {
  return std::make_unique<TaskManager>(std::move(tasks), std::move(clock));
}

}  // namespace vlbodvar::framework::task
