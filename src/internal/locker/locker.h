#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "bus/message.h"
#include "common/error.h"

namespace vlbodvar::internal::locker {

// Whether the message asks to wait for a busy lock: its properties carry "blocking_op".
bool AsksToWait(const bus::Message& message);

// The refusal of a busy lock for a message that does not ask to wait (or that finds the queue
// of waiters full).
const common::Error& ErrAlreadyRunning();
// The end of a wait that was given up because the caller is stopping.
const common::Error& ErrWaitCancelled();

// One program-wide lock for operations that change the hub.
class Locker {
 public:
  virtual ~Locker() = default;
  // Takes the lock. When it is held, a message whose properties carry "blocking_op" waits for
  // its turn; any other message is refused with ErrAlreadyRunning(). A wait ends with
  // ErrWaitCancelled() when `stop` is requested before the lock is handed over.
  virtual common::Error Lock(const bus::Message& message, std::stop_token stop) = 0;
  common::Error Lock(const bus::Message& message) { return Lock(message, std::stop_token()); }
  // Releases the lock (releasing a free lock is harmless) and hands it to the longest waiter.
  virtual void Unlock() = 0;
};

// Waiters are served strictly in arrival order: Unlock hands the lock straight to the first
// waiter, so no caller arriving in between can overtake it. The queue is capped: a waiting
// message that finds it full is refused like one that does not ask to wait, so no input makes
// the queue (or the threads parked in it) grow without bound.
class OperationLocker final : public Locker {
 public:
  static constexpr size_t kDefaultMaxWaiters = 32;

  explicit OperationLocker(size_t max_waiters = kDefaultMaxWaiters) : max_waiters_(max_waiters) {}

  using Locker::Lock;
  common::Error Lock(const bus::Message& message, std::stop_token stop) override;
  void Unlock() override;

  // How many callers wait for the lock now.
  size_t Waiters() const;

 private:
  struct Waiter {
    bool granted = false;
  };

  const size_t max_waiters_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  bool is_locked_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

std::unique_ptr<Locker> NewLocker();

}  // namespace vlbodvar::internal::locker
