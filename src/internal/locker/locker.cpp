#include "internal/locker/locker.h"

#include <algorithm>

#include "log/logger.h"

namespace vlbodvar::internal::locker {
namespace {

bool AsksToWait(const bus::Message& message) {
  return message.Payload != nullptr && message.Payload->Properties.has_value() &&
         message.Payload->Properties->count("blocking_op") > 0;
}

}  // namespace

const common::Error& ErrAlreadyRunning() {
  static const common::Error error("another operation is already running, skipping message");
  return error;
}

common::Error OperationLocker::Lock(const bus::Message& message) {
  std::unique_lock lock(mu_);
  if (!is_locked_) {
    is_locked_ = true;
    return {};
  }
  if (!AsksToWait(message)) return ErrAlreadyRunning();

  auto waiter = std::make_shared<Waiter>();
  queue_.push_back(waiter);
  log::Logf(log::Level::kTrace, "locker: queued blocking message '{}'", message.Topic);
  for (;;) {
    waiter->wake.wait(lock, [&] { return waiter->fired; });
    waiter->fired = false;
    if (!is_locked_) break;  // otherwise a new caller was quicker: stay first in line
  }
  is_locked_ = true;
  queue_.erase(std::find(queue_.begin(), queue_.end(), waiter));
  return {};
}

void OperationLocker::Unlock() {
  std::lock_guard lock(mu_);
  is_locked_ = false;
  if (!queue_.empty()) {
    queue_.front()->fired = true;
    queue_.front()->wake.notify_one();
  }
}

std::unique_ptr<Locker> NewLocker() {
  return std::make_unique<OperationLocker>();
}

}  // namespace vlbodvar::internal::locker
