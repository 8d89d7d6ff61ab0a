#pragma once

// Time texts of the envelope: the creation time written into "ctime" and the reader used for
// "ctime" and timestamp properties.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlbodvar::bus {

// A point in time read from a text, with the zone offset the text carried. The default value is
// the zero time, which readers return for texts they cannot read.
struct Time {
  std::chrono::sys_seconds seconds{};  // UTC, whole seconds
  int32_t nanos = 0;                   // fraction of the second
  std::chrono::seconds offset{0};      // east of UTC
  bool valid = false;

  bool IsZero() const { return !valid; }
  std::chrono::system_clock::time_point ToTimePoint() const {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        seconds + std::chrono::nanoseconds(nanos));
  }
  bool operator==(const Time&) const = default;
};

// The local time (process zone, TZ respected) as RFC 3339 with at most three fractional digits,
// trailing zeros dropped, and "Z" or a signed "hh:mm" offset: "2024-03-01T10:15:30.12+01:00".
std::string FormatCreationTime(std::chrono::system_clock::time_point when);

// Reads "date T time[.frac] zone" with zone "Z", "+hh:mm" or "+hhmm", or the same with a space
// instead of the "T" and a space before the zone. The zero time when the text fits none.
Time ParseTime(std::string_view text);

}  // namespace vlbodvar::bus
