#include "bus/transport/ack_book.h"

#include <algorithm>
#include <utility>

namespace vlbodvar::bus::transport {
namespace {

// Acknowledgements nobody waits for (fire-and-forget publications) must not pile up.
constexpr size_t kAckBookSize = 1024;

}  // namespace

void AckBook::Complete(int mid, common::Error error) {
  std::lock_guard lock(mutex_);
  if (done_.find(mid) == done_.end()) order_.push_back(mid);
  done_[mid] = std::move(error);
  while (order_.size() > kAckBookSize) {
    done_.erase(order_.front());
    order_.pop_front();
  }
  cv_.notify_all();
}

std::optional<common::Error> AckBook::Wait(int mid, std::chrono::milliseconds timeout,
                                           const std::atomic<bool>* cancelled) {
  std::unique_lock lock(mutex_);
  const auto cancelled_now = [cancelled] { return cancelled != nullptr && cancelled->load(); };
  if (!cv_.wait_for(lock, timeout, [&] { return done_.count(mid) != 0 || cancelled_now(); })) {
    return std::nullopt;
  }
  if (done_.count(mid) == 0) return std::nullopt;
  auto node = done_.extract(mid);
  if (auto it = std::find(order_.begin(), order_.end(), mid); it != order_.end()) order_.erase(it);
  return std::move(node.mapped());
}

}  // namespace vlbodvar::bus::transport

namespace vlbodvar::bus::transport {

void AckBook::WakeAll() {
  // Taking the lock orders the flag's change before any waiter's next look at it.
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

}  // namespace vlbodvar::bus::transport
