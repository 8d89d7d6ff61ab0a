/*
 * ThreeTierBackoff maps a failure count to one of three delays. It holds off while the monotonic
 * time elapsed since the last failure is shorter than that delay. StatefulBackoff keeps the count
 * and the time of the last failure under one mutex and hands them to the wrapped Backoff. New and
 * NewStateful build the two and substitute the system clock for a null one.
 */
#include "framework/backoff/backoff.h"

#include <utility>

namespace vlbodvar::framework::backoff {
namespace {

class ThreeTierBackoff final : public Backoff {
 public:
  ThreeTierBackoff(Duration initial, Duration repeated, Duration final_backoff,
                   uint32_t initial_failure_count, uint32_t repeated_failure_count,
                   common::ClockPtr clock)
      : initial_(initial),
        repeated_(repeated),
        final_(final_backoff),
        initial_failure_count_(initial_failure_count),
        repeated_failure_count_(repeated_failure_count),
        clock_(std::move(clock)) {}

  Duration Delay(uint32_t failures) const override {
    // With initial count 3 and repeated count 2, failures 0 to 3 give initial_, 4 and 5 give
    // repeated_, and 6 or more give final_. For example, 6 - 3 = 3 exceeds 2.
    if (failures <= initial_failure_count_) return initial_;
    // The subtraction cannot wrap, because failures exceeds initial_failure_count_ here.
    if (failures - initial_failure_count_ <= repeated_failure_count_) return repeated_;
    return final_;
  }

  bool Should(LastFailure last_failure, uint32_t failures) const override {
    if (!last_failure) return false;
    // "last failure + delay is after now", compared as elapsed time so that very long delays
    // cannot overflow the time point.
    return clock_->Monotonic() - *last_failure < Delay(failures);
  }

 private:
  const Duration initial_;
  const Duration repeated_;
  const Duration final_;
  const uint32_t initial_failure_count_;
  const uint32_t repeated_failure_count_;
  const common::ClockPtr clock_;
};

class StatefulBackoff final : public Stateful {
 public:
  StatefulBackoff(std::shared_ptr<const Backoff> backoff, common::ClockPtr clock)
      : backoff_(std::move(backoff)), clock_(std::move(clock)) {}

  void Fail() override {
    std::lock_guard lock(m_);
    last_failure_ = clock_->Monotonic();
    ++failures_;
  }

  // The failure is counted before the delay is asked for, so the first call returns Delay(1).
  Duration Next() override {
    std::lock_guard lock(m_);
    last_failure_ = clock_->Monotonic();
    ++failures_;
    return backoff_->Delay(failures_);
  }

  void Reset() override {
    std::lock_guard lock(m_);
    // With no last failure, Should answers false until the next Fail or Next.
    last_failure_ = kNoFailure;
    failures_ = 0;
  }

  bool Should() const override {
    std::lock_guard lock(m_);
    // Count and time are read under the same lock, so they always form a pair written by one call.
    return backoff_->Should(last_failure_, failures_);
  }

 private:
  const std::shared_ptr<const Backoff> backoff_;
  const common::ClockPtr clock_;
  mutable std::mutex m_;
  LastFailure last_failure_ = kNoFailure;
  uint32_t failures_ = 0;
};

}  // namespace

std::shared_ptr<Backoff> New(Duration initial, Duration repeated, Duration final_backoff,
                             uint32_t initial_failure_count, uint32_t repeated_failure_count,
                             common::ClockPtr clock) {
  return std::make_shared<ThreeTierBackoff>(initial, repeated, final_backoff, initial_failure_count,
                                            repeated_failure_count,
                                            common::OrSystemClock(std::move(clock)));
}

std::shared_ptr<Stateful> NewStateful(std::shared_ptr<const Backoff> backoff,
                                      common::ClockPtr clock) {
  return std::make_shared<StatefulBackoff>(std::move(backoff),
                                           common::OrSystemClock(std::move(clock)));
}

}  // namespace vlbodvar::framework::backoff
