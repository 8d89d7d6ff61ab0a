/*
 * Runs named jobs on threads started on demand, one each time waiting tasks outnumber idle
 * threads, up to the limit. One mutex guards the queue, the running count, the thread list and the
 * closed flag; work_cv_ wakes workers for a new task or closure, room_cv_ wakes waiting posters
 * when a task ends or the runner closes, and idle_cv_ wakes WaitIdle. Start reopens only after
 * Close, joining the old threads first.
 */
#include "common/task_runner.h"

#include <system_error>
#include <utility>

namespace vlbodvar::common {

TaskRunner::TaskRunner(std::string name, Limits limits)
    : name_(std::move(name)), limits_{limits.threads == 0 ? 1 : limits.threads, limits.queued} {}

TaskRunner::~TaskRunner() {
  Stop();
}

Error TaskRunner::Refusal(const std::string& task, const std::string& why) const {
  return Error(name_ + ": cannot run " + task + ": " + why);
}

Error TaskRunner::Post(std::string task, Job job) {
  return Post(std::move(task), std::move(job), std::chrono::milliseconds(0));
}

Error TaskRunner::Post(std::string task, Job job, std::chrono::milliseconds timeout) {
  Error refused;
  {
    std::unique_lock lock(mu_);
    const auto has_room = [&] {
      // Running plus waiting tasks must stay below threads plus queue slots: with 2 threads and 3
      // queued, a sixth task finds no room. Closed counts as room so that a closed runner refuses
      // at once rather than after the timeout.
      return closed_ || pending_.size() + running_ < limits_.threads + limits_.queued;
    };
    if (!room_cv_.wait_for(lock, timeout, has_room)) {
      refused = Refusal(task, std::to_string(running_) + " tasks running and " +
                                  std::to_string(pending_.size()) + " waiting");
    } else if (closed_) {
      refused = Refusal(task, "stopped");
    } else {
      pending_.push_back(Entry{task, std::move(job)});
      std::string failure;
      if (EnsureThreadLocked(failure)) {
        lock.unlock();
        work_cv_.notify_one();
        return {};
      }
      // The job is taken back out of the queue so that it is destroyed only after the lock is
      // released.
      job = std::move(pending_.back().job);
      pending_.pop_back();
      refused = Refusal(task, "cannot start a thread: " + failure);
    }
  }
  // The refused job goes before the caller sees the error, together with what it holds.
  job = nullptr;
  return refused;
}

bool TaskRunner::EnsureThreadLocked(std::string& failure) {
  // Idle threads are those started but not running a task, and a thread is added only when pending
  // tasks outnumber them. For example, 1 thread running and 1 pending gives 0 idle, so a second
  // thread starts if the limit allows.
  const size_t free_threads = threads_.size() > running_ ? threads_.size() - running_ : 0;
  if (pending_.size() <= free_threads || threads_.size() >= limits_.threads) return true;
  try {
    threads_.emplace_back([this] { Work(); });
    return true;
  } catch (const std::system_error& e) {
    failure = e.what();
    // A running task's thread takes the waiting one when it is done.
    return !threads_.empty();
  }
}

void TaskRunner::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) return;
    Entry entry = std::move(pending_.front());
    pending_.pop_front();
    ++running_;
    const std::stop_token stop = stop_.get_token();
    lock.unlock();
    entry.job(stop);
    // What the job holds goes before the task counts as done.
    entry.job = nullptr;
    lock.lock();
    --running_;
    room_cv_.notify_one();
    if (running_ == 0 && pending_.empty()) idle_cv_.notify_all();
  }
}

void TaskRunner::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stop_.request_stop();
  }
  work_cv_.notify_all();
  room_cv_.notify_all();
}

void TaskRunner::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock, which the workers need in order to finish.
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void TaskRunner::Start() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) return;
  }
  Join();
  std::lock_guard lock(mu_);
  closed_ = false;
  stop_ = std::stop_source();
}

void TaskRunner::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return running_ == 0 && pending_.empty(); });
}

size_t TaskRunner::Busy() const {
  std::lock_guard lock(mu_);
  return running_ + pending_.size();
}

}  // namespace vlbodvar::common
