#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/error.h"

namespace vlbodvar::system {

// Runs jobs on their own threads and waits for the ones still running when it is destroyed,
// so no job outlives the object whose members it uses.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() { Wait(); }

  // Runs `job` on a thread of its own; a thread that cannot be created is an error (the job
  // does not run), never an abort.
  common::Error Start(std::function<void()> job);
  // Waits for every job started so far (and for any they start themselves).
  void Wait();

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  // Joins the finished tasks; called with mu_ held.
  void ReapFinished();

  std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace vlbodvar::system
