#pragma once

#include <chrono>
#include <string>

namespace vlbodvar::internal::scheduler {

// Local midnight at the start of the calendar day `time` falls in (the process's zone, TZ
// respected).
std::chrono::system_clock::time_point LocalMidnight(std::chrono::system_clock::time_point time);

// "2006-01-02 15:04:05" in local time: date and time of day with seconds, no zone.
std::string FormatLocalDateTime(std::chrono::system_clock::time_point time);

}  // namespace vlbodvar::internal::scheduler
