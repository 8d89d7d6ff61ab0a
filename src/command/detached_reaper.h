#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"

namespace vlbodvar::command {

// Watches the children of detached runs, all on one thread: reaps each once it has ended, and
// ends it at its deadline as a waited run is ended (SIGTERM to its process group, SIGKILL a grace
// later). The thread starts with the first child and is joined when the reaper goes; children
// still running then are left to run, to be reaped by whoever inherits them.
class DetachedReaper {
 public:
  // How many detached children may run at once.
  static constexpr size_t kMaxChildren = 16;

  DetachedReaper(common::ClockPtr clock, common::Duration grace);
  ~DetachedReaper();
  DetachedReaper(const DetachedReaper&) = delete;
  DetachedReaper& operator=(const DetachedReaper&) = delete;

  // Whether another child may be watched now.
  bool HasRoom();
  // Watches the child `pid` (the leader of its own process group) until it has ended.
  void Watch(pid_t pid, common::Clock::MonoTime deadline);

 private:
  struct Child {
    pid_t pid = 0;
    int pidfd = -1;  // readable once the child has ended; -1 where the kernel has none
    common::Clock::MonoTime deadline;
    bool terminated = false;
    bool killed = false;
  };

  void Run();
  // Reaps the children that have ended and signals those past their deadline; the time until
  // the next signal is due.
  common::Duration ReapAndSignalLocked();

  const common::ClockPtr clock_;
  const common::Duration grace_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Child> children_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vlbodvar::command
