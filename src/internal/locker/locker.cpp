/*
 * Implements the program-wide operation lock. Lock takes a free lock at once, refuses a busy one,
 * or parks the caller as a Waiter in the FIFO queue_ until Unlock grants it, all under mu_. Unlock
 * either frees the lock when nobody waits or hands it to the front waiter without clearing
 * is_locked_. Each Lock that returns no error needs exactly one matching Unlock.
 */
#include "internal/locker/locker.h"

#include <algorithm>

#include "log/logger.h"

namespace vlbodvar::internal::locker {
// A message without a payload or without properties never waits.
bool AsksToWait(const bus::Message& message) {
  return message.Payload != nullptr && message.Payload->Properties.has_value() &&
         message.Payload->Properties->count("blocking_op") > 0;
}

const common::Error& ErrAlreadyRunning() {
  static const common::Error error("another operation is already running, skipping message");
  return error;
}

const common::Error& ErrWaitCancelled() {
  static const common::Error error("the wait for the operation lock was cancelled");
  return error;
}

common::Error OperationLocker::Lock(const bus::Message& message, std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!is_locked_) {
    is_locked_ = true;
    return {};
  }
  // With the default cap of 32, a waiting message is refused once 32 callers are already parked; a
  // cap of zero refuses every waiter.
  if (!AsksToWait(message) || queue_.size() >= max_waiters_) return ErrAlreadyRunning();

  // Held by a shared_ptr so the flag stays alive after Unlock pops it from the queue while this
  // thread still reads it.
  auto waiter = std::make_shared<Waiter>();
  queue_.push_back(waiter);
  log::Logf(log::Level::kTrace, "locker: queued blocking message '{}'", message.Topic);
  // Unlock marks the waiter granted and leaves the lock taken on its behalf.
  if (wake_.wait(lock, stop, [&] { return waiter->granted; })) return {};
  // Not granted means Unlock has not popped this waiter, so find always locates it here.
  queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
  return ErrWaitCancelled();
}

void OperationLocker::Unlock() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    is_locked_ = false;
    return;
  }
  // is_locked_ stays true, so the lock passes straight to this waiter; notify_all wakes every
  // waiter, but only the one whose flag is set returns.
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
