#pragma once

#include <chrono>
#include <string>

namespace vlbodvar::common {

// RFC 3339 in the process's local zone with the fraction of the second to the nanosecond,
// trailing zeros dropped (and the dot with them when the fraction is zero):
// "2024-05-01T14:03:09.1234+02:00", with "Z" when the local offset is zero.
std::string FormatRfc3339NanoLocal(std::chrono::system_clock::time_point time);

}  // namespace vlbodvar::common
