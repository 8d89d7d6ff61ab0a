#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.h"

// How long to hold off after consecutive failures: an initial delay for the first failures, a
// repeated delay for the next ones and a final delay after that.
namespace vlbodvar::framework::backoff {

using Duration = std::chrono::nanoseconds;
// Failures are stamped with monotonic time, so a jump of the wall clock (a hub without a
// battery-backed clock sets it at boot) neither cancels a delay nor stretches it.
using TimePoint = common::Clock::MonoTime;
using LastFailure = std::optional<TimePoint>;

// "No failure recorded".
inline constexpr LastFailure kNoFailure{};

class Backoff {
 public:
  virtual ~Backoff() = default;
  // The delay after `failures` consecutive failures.
  virtual Duration Delay(uint32_t failures) const = 0;
  // True while the caller should still hold off after `failures` failures, the last at
  // `last_failure`. Always false when no failure was recorded.
  virtual bool Should(LastFailure last_failure, uint32_t failures) const = 0;
};

// Up to `initial_failure_count` failures give `initial`, the next `repeated_failure_count` give
// `repeated`, every further one gives `final_backoff`. A null clock means the system clock.
std::shared_ptr<Backoff> New(Duration initial, Duration repeated, Duration final_backoff,
                             uint32_t initial_failure_count, uint32_t repeated_failure_count,
                             common::ClockPtr clock = nullptr);

// A failure counter with the time of the last failure, over a Backoff. Safe for concurrent use.
class Stateful {
 public:
  virtual ~Stateful() = default;
  // Records one failure now.
  virtual void Fail() = 0;
  // Records one failure now and returns the delay for the new count.
  virtual Duration Next() = 0;
  // Forgets all failures.
  virtual void Reset() = 0;
  virtual bool Should() const = 0;
};

// Wraps `backoff` with no failures recorded. A null clock means the system clock.
std::shared_ptr<Stateful> NewStateful(std::shared_ptr<const Backoff> backoff,
                                      common::ClockPtr clock = nullptr);

}  // namespace vlbodvar::framework::backoff
