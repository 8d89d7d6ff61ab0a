#pragma once

#include <chrono>
#include <string>

namespace vlbodvar::common {

// RFC 3339 in the process's local zone (TZ respected): "2024-05-01T14:03:09+02:00", with "Z"
// when the local offset is zero. With `millis`, up to three fractional digits follow the
// seconds, trailing zeros dropped and no dot when they are all zero ("...:09.12+02:00").
std::string FormatRfc3339Local(std::chrono::system_clock::time_point time, bool millis = false);

}  // namespace vlbodvar::common
