#include "internal/scheduler/local_day.h"

#include <time.h>

#include <array>

namespace vlbodvar::internal::scheduler {
namespace {

using std::chrono::system_clock;

// Whole seconds, rounded down also before 1970.
time_t FloorSeconds(system_clock::time_point time) {
  return static_cast<time_t>(
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
}

}  // namespace

system_clock::time_point LocalMidnight(system_clock::time_point time) {
  const time_t seconds = FloorSeconds(time);
  struct tm local {};
  localtime_r(&seconds, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Let the zone rules say whether daylight saving time is in force at midnight.
  local.tm_isdst = -1;
  const time_t midnight = mktime(&local);
  return system_clock::from_time_t(midnight);
}

std::string FormatLocalDateTime(system_clock::time_point time) {
  const time_t seconds = FloorSeconds(time);
  struct tm local {};
  localtime_r(&seconds, &local);
  std::array<char, 32> text{};
  const size_t length = strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text.data(), length);
}

}  // namespace vlbodvar::internal::scheduler
