#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "bus/message.h"
#include "common/error.h"
#include "framework/lock/lock.h"

namespace vlbodvar::internal::locker {

using framework::lock::AsksToWait;
using framework::lock::ErrAlreadyRunning;
using framework::lock::ErrWaitCancelled;
using framework::lock::Locker;

// Waiters are served strictly in the order they queued: Unlock hands the lock straight to the
// first waiter, so no caller arriving in between can overtake it. The line is capped: a waiting
// message that finds it full is refused like one that does not ask to wait, so no input makes
// the line (or the threads parked in it) grow without bound.
class OperationLocker final : public Locker {
 public:
  static constexpr size_t kDefaultMaxWaiters = 32;

  explicit OperationLocker(size_t max_waiters = kDefaultMaxWaiters) : max_waiters_(max_waiters) {}

  using Locker::Lock;
  common::Result<framework::lock::TurnPtr> Queue(const bus::Message& message) override;
  common::Error Await(const framework::lock::TurnPtr& turn, std::stop_token stop) override;
  void Leave(const framework::lock::TurnPtr& turn) override;
  void Unlock() override;

  // How many callers wait for the lock now.
  size_t Waiters() const;

 private:
  void UnlockLocked();

  const size_t max_waiters_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  bool is_locked_ = false;
  std::deque<framework::lock::TurnPtr> queue_;
};

std::unique_ptr<Locker> NewLocker();

}  // namespace vlbodvar::internal::locker
