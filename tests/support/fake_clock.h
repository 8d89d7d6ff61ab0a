#pragma once

#include <chrono>
#include <mutex>

#include "common/clock.h"

namespace vlbodvar::testing {

// A clock that shows the time it is set to.
class FakeClock final : public common::Clock {
 public:
  explicit FakeClock(TimePoint now = TimePoint()) : now_(now) {}
  TimePoint Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void Set(TimePoint now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  template <typename Rep, typename Period>
  void Advance(std::chrono::duration<Rep, Period> by) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

}  // namespace vlbodvar::testing
