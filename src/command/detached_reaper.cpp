#include "command/detached_reaper.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "command/child_process.h"

namespace vlbodvar::command {
namespace {

using namespace std::chrono_literals;

// How often the watch looks at the clock at most: it also wakes when a child ends.
constexpr common::Duration kLongestWatchSlice = 100ms;

}  // namespace

DetachedReaper::DetachedReaper(common::ClockPtr clock, common::Duration grace)
    : clock_(common::OrSystemClock(std::move(clock))), grace_(grace) {}

DetachedReaper::~DetachedReaper() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  for (const Child& child : children_) {
    if (child.pidfd >= 0) close(child.pidfd);
  }
}

bool DetachedReaper::HasRoom() {
  std::lock_guard lock(mu_);
  return children_.size() < kMaxChildren;
}

void DetachedReaper::Watch(pid_t pid, common::Clock::MonoTime deadline) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Without a thread the child still runs; it is reaped when this process ends.
      return;
    }
  }
  children_.push_back(Child{pid, OpenPidFd(pid), deadline});
  changed_.notify_all();
}

common::Duration DetachedReaper::ReapAndSignalLocked() {
  const common::Clock::MonoTime now = clock_->Monotonic();
  common::Duration next = kLongestWatchSlice;
  for (auto it = children_.begin(); it != children_.end();) {
    int status = 0;
    const pid_t waited = waitpid(it->pid, &status, WNOHANG);
    if (waited == it->pid || (waited < 0 && errno == ECHILD)) {
      if (it->pidfd >= 0) close(it->pidfd);
      it = children_.erase(it);
      continue;
    }
    // The group id is the child's pid, reserved while any member lives (see RunningChild).
    if (!it->terminated && now >= it->deadline) {
      killpg(it->pid, SIGTERM);
      it->terminated = true;
    }
    if (it->terminated && !it->killed && now >= it->deadline + grace_) {
      killpg(it->pid, SIGKILL);
      it->killed = true;
    }
    if (!it->killed) {
      next = std::min(next, (it->terminated ? it->deadline + grace_ : it->deadline) - now);
    }
    ++it;
  }
  return std::max<common::Duration>(next, 1ms);
}

void DetachedReaper::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const common::Duration slice = ReapAndSignalLocked();
    if (children_.empty()) {
      changed_.wait(lock, [&] { return stopping_ || !children_.empty(); });
      continue;
    }
    // The clock may be a manual one, which cannot end these waits, so they are sliced; a child
    // that ends wakes the poll at once.
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(slice);
    std::vector<pollfd> watched;
    for (const Child& child : children_) {
      if (child.pidfd >= 0) watched.push_back({child.pidfd, POLLIN, 0});
    }
    if (watched.size() < children_.size()) {
      changed_.wait_for(lock, millis, [&] { return stopping_; });
      continue;
    }
    lock.unlock();
    poll(watched.data(), watched.size(), static_cast<int>(millis.count()));
    lock.lock();
  }
}

}  // namespace vlbodvar::command
