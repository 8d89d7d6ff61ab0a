#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace vlbodvar::bus::transport {

// Outcomes of subscribe, unsubscribe and publish requests, by message id. An acknowledgement may
// arrive before its waiter looks for it, so recent ones are kept (a bounded number).
class AckBook {
 public:
  void Complete(int mid, common::Error error);
  // The outcome of `mid`, waiting up to `timeout` (monotonic); nullopt on time-out, and at once
  // when `cancelled` is or becomes true (see WakeAll).
  std::optional<common::Error> Wait(int mid, std::chrono::milliseconds timeout,
                                    const std::atomic<bool>* cancelled = nullptr);
  // Wakes every waiter to look at its `cancelled` flag again; call after setting it.
  void WakeAll();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, common::Error> done_;
  std::deque<int> order_;
};

}  // namespace vlbodvar::bus::transport
