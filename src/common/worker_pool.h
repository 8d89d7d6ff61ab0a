#pragma once

// A fixed set of worker threads that run jobs from one bounded queue. The number of threads and
// of waiting jobs is set at construction, so no input makes either grow.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/bounded_queue.h"
#include "common/error.h"

namespace vlbodvar::common {

template <typename Job>
class WorkerPool {
 public:
  using Runner = std::function<void(Job&)>;

  WorkerPool(size_t workers, size_t capacity, Runner run)
      : workers_(workers == 0 ? 1 : workers), capacity_(capacity), run_(std::move(run)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    Close();
    Join();
  }

  // Starts the workers with a fresh queue. A thread that cannot be created is reported in the
  // error; the pool then runs with the workers that did start (none: every submit fails).
  Error Start() {
    Join();
    queue_ = std::make_shared<BoundedQueue<Job>>(capacity_);
    size_t failed = 0;
    std::string cause;
    for (size_t i = 0; i < workers_; ++i) {
      try {
        threads_.emplace_back([queue = queue_, this] {
          while (auto job = queue->Take()) run_(*job);
        });
      } catch (const std::system_error& e) {
        ++failed;
        cause = e.what();
      }
    }
    if (threads_.empty()) queue_->Close();
    if (failed == 0) return {};
    return Error("could not start " + std::to_string(failed) + " of " + std::to_string(workers_) +
                 " worker threads: " + cause);
  }

  // Queues a job when there is room now; false (the job is dropped) when the queue is full or
  // closed.
  bool TrySubmit(Job job) { return queue_ && queue_->TryPut(std::move(job)); }
  // Queues a job, waiting up to `timeout` for room; false (the job is dropped) otherwise.
  template <typename Rep, typename Period>
  bool Submit(Job job, std::chrono::duration<Rep, Period> timeout) {
    return queue_ && queue_->Put(std::move(job), timeout);
  }

  // Refuses new jobs and wakes idle workers; the workers still take the jobs already queued.
  void Close() {
    if (queue_) queue_->Close();
  }
  // Waits for the workers to end (after Close).
  void Join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

  size_t Running() const { return threads_.size(); }

 private:
  const size_t workers_;
  const size_t capacity_;
  const Runner run_;
  std::shared_ptr<BoundedQueue<Job>> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace vlbodvar::common
