#include "system/background_tasks.h"

#include <system_error>
#include <utility>

namespace vlbodvar::system {

common::Error BackgroundTasks::Start(std::function<void()> job) {
  std::lock_guard lock(mu_);
  ReapFinished();
  auto task = std::make_shared<Task>();
  // The thread keeps its task record alive until it has marked it done; the record is only
  // dropped after the thread has been joined.
  try {
    task->thread = std::thread([this, task, job = std::move(job)] {
      job();
      std::lock_guard done_lock(mu_);
      task->done = true;
    });
  } catch (const std::system_error& e) {
    return common::Error(std::string("cannot start a background task: ") + e.what());
  }
  tasks_.push_back(std::move(task));
  return {};
}

void BackgroundTasks::ReapFinished() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void BackgroundTasks::Wait() {
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      task = tasks_.front();
      tasks_.pop_front();
    }
    task->thread.join();
  }
}

}  // namespace vlbodvar::system
