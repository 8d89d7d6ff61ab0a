#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vlbodvar::common {

// The program's one view of time. Wall time is for stamps and the time-of-day windows; it jumps
// (a hub without a battery-backed clock sets it at boot). Monotonic time is for every delay,
// timeout and backoff. Sleeps are interruptible by a stop request, so a stopping component never
// waits out a delay. Components take the clock at construction; tests hand in a manual one.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  // Wall time.
  virtual TimePoint Now() const = 0;
  // Monotonic time: never jumps, only differences mean anything.
  virtual MonoTime Monotonic() const = 0;
  // Waits `duration` of monotonic time. Returns false at once when `stop` is (or becomes)
  // requested, true when the full time has passed. A zero or negative duration returns at once.
  virtual bool SleepFor(Duration duration, std::stop_token stop = {}) const = 0;
  // Waits until the monotonic time reaches `deadline`; the same results as SleepFor.
  bool SleepUntil(MonoTime deadline, std::stop_token stop = {}) const {
    return SleepFor(deadline - Monotonic(), std::move(stop));
  }
};

using ClockPtr = std::shared_ptr<const Clock>;

// The real clocks of the process.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(Duration duration, std::stop_token stop = {}) const override {
    if (stop.stop_requested()) return false;
    if (duration <= Duration::zero()) return true;
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // wait_for with a stop token wakes on the stop request; it returns the predicate's value.
    return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
  }
};

// The given clock, or the real one when none is given.
inline ClockPtr OrSystemClock(ClockPtr clock) {
  return clock ? std::move(clock) : std::make_shared<SystemClock>();
}

}  // namespace vlbodvar::common
