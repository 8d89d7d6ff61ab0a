#pragma once

#include <chrono>

namespace vlbodvar::common {

// Where components read the wall-clock time, so tests can set the time of day.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace vlbodvar::common
