#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace vlbodvar::log {

// Text line: coloured four-letter level, "[date T time]", the message padded to 44 columns,
// then the fields sorted by key as key=value (quoted when needed). Ends with a line feed.
std::string FormatTextLine(Level level, std::chrono::system_clock::time_point time,
                           std::string_view message, const Fields& fields);

// JSON line: one object with the fields, "level", "msg" and "time" in sorted key order; field
// keys that clash with those three are prefixed "fields.". Ends with a line feed.
std::string FormatJsonLine(Level level, std::chrono::system_clock::time_point time,
                           std::string_view message, const Fields& fields);

// Local date and time of day with up to three fractional digits, trailing zeros dropped;
// `separator` stands between date and time ('T' or ' ').
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point time, char separator);

}  // namespace vlbodvar::log
