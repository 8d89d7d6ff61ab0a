/*
 * Implements the lock's message test and its two refusal errors; each error is a function-local
 * static built on the first call, so every call returns the same object.
 */
#include "framework/lock/lock.h"

namespace vlbodvar::framework::lock {

bool AsksToWait(const bus::Message& message) {
  // Only the presence of the key counts, not its value.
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

}  // namespace vlbodvar::framework::lock
