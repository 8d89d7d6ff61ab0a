#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vlbodvar::internal::scheduler {

// The part of a hub identifier that seeds its planning: the last 15 characters. Fifteen
// hexadecimal digits always fit a positive 64-bit number.
std::string SeedText(std::string_view hub_id);

// Reads `text` as a signed hexadecimal 64-bit number: an optional sign, then hexadecimal digits
// only (no prefix). Fails on anything else, the empty text included, and on overflow.
common::Result<int64_t> ParseSeed(std::string_view text);

// A duration in [min, max) drawn from a generator seeded with `seed`; `min` when min is not
// less than max. The same seed and window always give the same duration, on every build: the
// generator is std::mt19937_64 (its output sequence is fixed by the standard) and the draw below
// the bound rejects the values that would make a plain modulo uneven, so it needs nothing from
// the standard library whose algorithm differs between implementations.
std::chrono::nanoseconds RandomDuration(int64_t seed, std::chrono::nanoseconds min,
                                        std::chrono::nanoseconds max);

}  // namespace vlbodvar::internal::scheduler
