#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vlbodvar::common {

// Durations are signed counts of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Parses duration text: an optional sign, then one or more decimal numbers with optional
// fractions, each followed by a unit ("ns", "us", "µs", "ms", "s", "m", "h"), e.g. "1h30m",
// "-1.5s". A lone "0" (optionally signed) is zero; anything else, the empty text included, fails
// with "time: invalid duration \"<text>\"", "time: missing unit in duration \"<text>\"" or
// "time: unknown unit \"<unit>\" in duration \"<text>\"".
Result<Duration> ParseDuration(std::string_view text);

// The canonical text: "6h0m0s", "15m0s", "1.5s", "250ms", "1.5µs", "0s", "-2m3s".
std::string FormatDuration(Duration duration);

}  // namespace vlbodvar::common
