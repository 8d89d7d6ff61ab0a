#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/clock.h"

namespace vlbodvar::testing {

// A clock that shows the time it is set to. Wall and monotonic time move together with
// Advance; Set moves the wall time alone (a clock jump). A sleeper waits until Advance carries
// the monotonic time past its deadline, or until its stop is requested. With auto-advance on,
// every sleep returns at once and moves both times forward by its duration, so code that waits
// minutes runs in a test without waiting.
class FakeClock final : public common::Clock {
 public:
  explicit FakeClock(TimePoint now = TimePoint(), bool auto_advance = false)
      : now_(now), auto_advance_(auto_advance) {}

  TimePoint Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  MonoTime Monotonic() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  bool SleepFor(Duration duration, std::stop_token stop = {}) const override {
    std::unique_lock lock(mutex_);
    ++sleeps_;
    slept_ += duration;
    cv_.notify_all();
    if (stop.stop_requested()) return false;
    if (duration <= Duration::zero()) return true;
    if (auto_advance_) {
      AdvanceLocked(duration);
      return true;
    }
    const MonoTime deadline = mono_ + duration;
    ++sleepers_;
    const bool done = cv_.wait(lock, stop, [&] { return mono_ >= deadline; });
    --sleepers_;
    return done;
  }

  void Set(TimePoint now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  template <typename Rep, typename Period>
  void Advance(std::chrono::duration<Rep, Period> by) {
    std::lock_guard lock(mutex_);
    AdvanceLocked(std::chrono::duration_cast<Duration>(by));
  }
  void SetAutoAdvance(bool on) {
    std::lock_guard lock(mutex_);
    auto_advance_ = on;
  }
  // How many sleeps were asked for and their total length, auto-advanced or not.
  int Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  Duration Slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }
  // Waits (in real time, bounded) until `count` sleepers block on this clock; true when they do.
  bool WaitForSleepers(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
  }

 private:
  void AdvanceLocked(Duration by) const {
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    mono_ += by;
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable_any cv_;
  mutable TimePoint now_;
  mutable MonoTime mono_{};
  bool auto_advance_;
  mutable int sleepers_ = 0;
  mutable int sleeps_ = 0;
  mutable Duration slept_{};
};

}  // namespace vlbodvar::testing
