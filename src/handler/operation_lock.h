#pragma once

#include <stop_token>
#include <utility>

#include "bus/message.h"
#include "common/error.h"
#include "internal/locker/locker.h"

namespace vlbodvar::handler {

// Holds the operation lock for one handling and releases it when it goes out of scope, on every
// path out of the handling (an exception included). It moves with the handling from the thread
// that took the lock to the worker that runs it.
class OperationLock {
 public:
  OperationLock() = default;
  ~OperationLock() { Release(); }
  OperationLock(OperationLock&& other) noexcept : locker_(std::exchange(other.locker_, nullptr)) {}
  OperationLock& operator=(OperationLock&& other) noexcept {
    if (this != &other) {
      Release();
      locker_ = std::exchange(other.locker_, nullptr);
    }
    return *this;
  }
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  // Takes the lock for `message` (see Locker::Lock); does nothing when it is held already.
  common::Error Take(internal::locker::Locker& locker, const bus::Message& message,
                     std::stop_token stop = {}) {
    if (locker_ != nullptr) return {};
    common::Error err = locker.Lock(message, std::move(stop));
    if (!err) locker_ = &locker;
    return err;
  }
  bool Held() const { return locker_ != nullptr; }
  // Frees the lock now (once); the end of the scope then does nothing.
  void Release() {
    if (locker_ != nullptr) std::exchange(locker_, nullptr)->Unlock();
  }

 private:
  internal::locker::Locker* locker_ = nullptr;
};

}  // namespace vlbodvar::handler
