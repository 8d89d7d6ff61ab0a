#pragma once

// The program's one way to run work in the background: named tasks on a bounded set of threads
// with a bounded line of waiting tasks. A task that finds no room is refused with an error that
// names the runner and the task, so its caller can answer or log it; nothing is dropped
// silently. Threads start on demand, up to the limit, and are joined at stop, so no task
// outlives the object whose members it uses.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace vlbodvar::common {

class TaskRunner {
 public:
  // A task gets the runner's stop token, which fires at Close.
  using Job = std::function<void(std::stop_token stop)>;
  struct Limits {
    size_t threads = 1;  // tasks running at once (at least one)
    size_t queued = 0;   // tasks waiting for a thread
  };

  TaskRunner(std::string name, Limits limits);
  // Closes and joins.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs `job` as `task` on a free thread, or queues it while all run. Refused when closed, when
  // every thread is busy and the line is full, or when no thread can be started and none runs:
  // the job then does not run, and it is destroyed before the error is returned.
  Error Post(std::string task, Job job);
  // As Post, waiting up to `timeout` for room before refusing.
  Error Post(std::string task, Job job, std::chrono::milliseconds timeout);

  // Refuses new tasks and fires the stop token; tasks already taken still run (and see the stop).
  void Close();
  // Waits for every task and thread to end; call after Close, never from a task of this runner.
  void Join();
  void Stop() {
    Close();
    Join();
  }
  // Takes tasks again after a stop, with a fresh stop token, once the threads of the stop have
  // ended; does nothing while the runner takes tasks.
  void Start();
  // Waits until no task runs or waits (new ones may still be posted meanwhile).
  void WaitIdle();
  // Tasks running or waiting.
  size_t Busy() const;

 private:
  struct Entry {
    std::string task;
    Job job;
  };
  Error Refusal(const std::string& task, const std::string& why) const;
  // Starts a thread when a waiting task has none to take it; false when none could be started
  // and none runs.
  bool EnsureThreadLocked(std::string& failure);
  void Work();

  const std::string name_;
  const Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable room_cv_;
  std::condition_variable idle_cv_;
  std::deque<Entry> pending_;
  std::vector<std::thread> threads_;
  size_t running_ = 0;
  bool closed_ = false;
  std::stop_source stop_;
};

}  // namespace vlbodvar::common
