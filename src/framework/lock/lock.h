#pragma once

// The program-wide operation lock as its users (the router's handlers, the dispatcher) see it:
// one lock for the operations that change the hub, with one line of waiters for the messages
// that ask to wait for it ("blocking_op"). The locker itself lives with the services.

#include <memory>
#include <stop_token>
#include <utility>

#include "bus/message.h"
#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::framework::lock {

// Whether the message asks to wait for a busy lock: its properties carry "blocking_op".
bool AsksToWait(const bus::Message& message);

// The refusal of a busy lock for a message that does not ask to wait (or that finds the line of
// waiters full).
const common::Error& ErrAlreadyRunning();
// The end of a wait that was given up because the caller is stopping.
const common::Error& ErrWaitCancelled();

// A place in the lock's line; granted once the lock is held on its behalf.
struct Turn {
  bool granted = false;
};
using TurnPtr = std::shared_ptr<Turn>;

class Locker {
 public:
  virtual ~Locker() = default;
  // Takes a turn without waiting: granted when the lock is free; otherwise a place in the line
  // when the message asks to wait and the line has room; otherwise ErrAlreadyRunning(). So the
  // line keeps the order in which messages were queued, whichever thread then waits.
  virtual common::Result<TurnPtr> Queue(const bus::Message& message) = 0;
  // Waits until the turn is granted. A stop requested first gives the place up and ends with
  // ErrWaitCancelled().
  virtual common::Error Await(const TurnPtr& turn, std::stop_token stop) = 0;
  // Gives a turn up: leaves the line, or releases the lock when the turn was granted.
  virtual void Leave(const TurnPtr& turn) = 0;
  // Releases the lock (releasing a free lock is harmless) and hands it to the longest waiter.
  virtual void Unlock() = 0;

  // Queues and waits.
  common::Error Lock(const bus::Message& message, std::stop_token stop = {}) {
    auto turn = Queue(message);
    if (!turn.ok()) return turn.error();
    return Await(*turn, std::move(stop));
  }
};

// Holds the operation lock (or a place in its line) for one handling and gives it back when it
// goes out of scope, on every path out of the handling (an exception included). It moves with
// the handling from the thread that queued it to the one that runs it.
class OperationLock {
 public:
  OperationLock() = default;
  ~OperationLock() { Release(); }
  OperationLock(OperationLock&& other) noexcept
      : locker_(std::exchange(other.locker_, nullptr)), turn_(std::move(other.turn_)) {}
  OperationLock& operator=(OperationLock&& other) noexcept {
    if (this != &other) {
      Release();
      locker_ = std::exchange(other.locker_, nullptr);
      turn_ = std::move(other.turn_);
    }
    return *this;
  }
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  // Takes a turn for `message` without waiting (see Locker::Queue); does nothing when a turn is
  // held already.
  common::Error Queue(Locker& locker, const bus::Message& message) {
    if (locker_ != nullptr) return {};
    auto turn = locker.Queue(message);
    if (!turn.ok()) return turn.error();
    locker_ = &locker;
    turn_ = std::move(*turn);
    return {};
  }
  // Waits for the queued turn; on a failure the turn is given up.
  common::Error Await(std::stop_token stop) {
    if (locker_ == nullptr) return {};
    common::Error err = locker_->Await(turn_, std::move(stop));
    if (err) {
      locker_ = nullptr;
      turn_.reset();
    }
    return err;
  }
  // Queues and waits.
  common::Error Take(Locker& locker, const bus::Message& message, std::stop_token stop = {}) {
    if (common::Error err = Queue(locker, message)) return err;
    return Await(std::move(stop));
  }
  // Whether a turn is held, granted or not.
  bool Held() const { return locker_ != nullptr; }
  // Gives the turn up now (once); the end of the scope then does nothing.
  void Release() {
    if (locker_ == nullptr) return;
    std::exchange(locker_, nullptr)->Leave(std::exchange(turn_, nullptr));
  }

 private:
  Locker* locker_ = nullptr;
  TurnPtr turn_;
};

}  // namespace vlbodvar::framework::lock
