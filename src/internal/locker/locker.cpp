#include "internal/locker/locker.h"

#include <algorithm>

#include "log/logger.h"

namespace vlbodvar::internal::locker {

using framework::lock::Turn;
using framework::lock::TurnPtr;

common::Result<TurnPtr> OperationLocker::Queue(const bus::Message& message) {
  auto turn = std::make_shared<Turn>();
  std::lock_guard lock(mu_);
  if (!is_locked_) {
    is_locked_ = true;
    turn->granted = true;
    return turn;
  }
  if (!AsksToWait(message) || queue_.size() >= max_waiters_) return ErrAlreadyRunning();
  queue_.push_back(turn);
  log::Logf(log::Level::kTrace, "locker: queued blocking message '{}'", message.Topic);
  return turn;
}

common::Error OperationLocker::Await(const TurnPtr& turn, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Unlock marks the turn granted and leaves the lock taken on its behalf.
  if (wake_.wait(lock, stop, [&] { return turn->granted; })) return {};
  const auto it = std::find(queue_.begin(), queue_.end(), turn);
  if (it != queue_.end()) queue_.erase(it);
  return ErrWaitCancelled();
}

void OperationLocker::Leave(const TurnPtr& turn) {
  std::lock_guard lock(mu_);
  if (turn->granted) return UnlockLocked();
  const auto it = std::find(queue_.begin(), queue_.end(), turn);
  if (it != queue_.end()) queue_.erase(it);
}

void OperationLocker::Unlock() {
  std::lock_guard lock(mu_);
  UnlockLocked();
}

void OperationLocker::UnlockLocked() {
  if (queue_.empty()) {
    is_locked_ = false;
    return;
  }
  queue_.front()->granted = true;
  queue_.pop_front();
  wake_.notify_all();
}

size_t OperationLocker::Waiters() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::unique_ptr<Locker> NewLocker() {
  return std::make_unique<OperationLocker>();
}

}  // namespace vlbodvar::internal::locker
