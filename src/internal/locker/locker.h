#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "bus/message.h"
#include "common/error.h"

namespace vlbodvar::internal::locker {

// The refusal of a busy lock for a message that does not ask to wait.
const common::Error& ErrAlreadyRunning();

// One program-wide lock for operations that change the hub.
class Locker {
 public:
  virtual ~Locker() = default;
  // Takes the lock. When it is held, a message whose properties carry "blocking_op" waits for
  // its turn; any other message is refused with ErrAlreadyRunning().
  virtual common::Error Lock(const bus::Message& message) = 0;
  // Releases the lock (releasing a free lock is harmless) and wakes the longest waiter.
  virtual void Unlock() = 0;
};

// Waiters are woken one at a time in arrival order. A woken waiter competes afresh with new
// callers, but it leaves the queue only once it holds the lock: when a new caller beats it, it
// stays first in line, so waiters keep their arrival order and none is overtaken for ever.
class OperationLocker final : public Locker {
 public:
  common::Error Lock(const bus::Message& message) override;
  void Unlock() override;

 private:
  struct Waiter {
    bool fired = false;
    std::condition_variable wake;
  };

  std::mutex mu_;
  bool is_locked_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

std::unique_ptr<Locker> NewLocker();

}  // namespace vlbodvar::internal::locker
