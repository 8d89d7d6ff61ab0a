#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vlbodvar::common {

// A thread-safe FIFO with a fixed capacity. Producers may wait a bounded time for room;
// consumers block until an item arrives or the queue is closed and drained.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds an item, waiting up to `timeout` for room. False when the time ran out or the queue
  // is closed; the item is then dropped.
  template <typename Rep, typename Period>
  bool Put(T item, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    if (!not_full_.wait_for(lock, timeout, [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    // Woken after the unlock, the taker does not run straight into the held lock.
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Adds an item only when there is room right now.
  bool TryPut(T item) { return Put(std::move(item), std::chrono::seconds(0)); }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Waits up to `timeout` for an item; nullopt on time-out or when closed and empty.
  template <typename Rep, typename Period>
  std::optional<T> Take(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Wakes every waiter; later puts fail, takes drain what is left.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vlbodvar::common
