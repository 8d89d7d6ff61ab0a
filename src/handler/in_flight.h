#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "common/clock.h"

namespace vlbodvar::handler {

// Counts the handlings that were accepted and have not ended (queued or running), so that a stop
// can wait for them before the components they use go away.
class InFlight {
 public:
  // One accepted handling; the count drops when the ticket (and what carries it) is destroyed.
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(InFlight* owner) : owner_(owner) {}
    ~Ticket() {
      if (owner_ != nullptr) owner_->Leave();
    }
    Ticket(Ticket&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        if (owner_ != nullptr) owner_->Leave();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    InFlight* owner_ = nullptr;
  };

  Ticket Enter() {
    std::lock_guard lock(mu_);
    ++count_;
    return Ticket(this);
  }

  size_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  // Waits until nothing is in flight, at most `bound` of the clock's monotonic time. True when
  // nothing is.
  bool WaitIdle(const common::Clock& clock, common::Clock::Duration bound) {
    const auto deadline = clock.Monotonic() + bound;
    std::unique_lock lock(mu_);
    for (;;) {
      // The slice only bounds how often the clock is read; the deadline is the clock's.
      if (idle_.wait_for(lock, std::chrono::milliseconds(20), [&] { return count_ == 0; })) {
        return true;
      }
      if (clock.Monotonic() >= deadline) return false;
    }
  }

 private:
  void Leave() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t count_ = 0;
};

}  // namespace vlbodvar::handler
