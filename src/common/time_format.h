#pragma once

#include <chrono>
#include <string>

namespace vlbodvar::common {

// RFC 3339 in the process's local zone, whole seconds: "2024-05-01T14:03:09+02:00", with "Z"
// when the local offset is zero.
std::string FormatRfc3339Local(std::chrono::system_clock::time_point time);

}  // namespace vlbodvar::common
