/*
 * Derives a per-hub duration without any stored state. The last 15 characters of the hub id are
 * read as signed hexadecimal, that number seeds a 64-bit Mersenne Twister, and one unbiased draw
 * picks the offset inside the window.
 */
#include "internal/scheduler/hub_seed.h"

#include <limits>
#include <random>

#include "common/error.h"

namespace vlbodvar::internal::scheduler {
namespace {

constexpr size_t kSeedDigits = 15;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Uniform in [0, bound) for bound > 0. Values below 2^64 mod bound are drawn again, so every
// remainder is equally likely.
uint64_t UniformBelow(std::mt19937_64& generator, uint64_t bound) {
  // In unsigned arithmetic, 0 - bound is 2^64 - bound, and its remainder equals 2^64 mod bound.
  // For bound 10 that is 6, so draws 0 to 5 are rejected and the rest split evenly over the ten
  // remainders.
  const uint64_t reject_below = (0 - bound) % bound;
  uint64_t value = generator();
  while (value < reject_below) value = generator();
  return value % bound;
}

}  // namespace

std::string SeedText(std::string_view hub_id) {
  // A 20-character id keeps its last 15 characters; a shorter one is kept whole.
  if (hub_id.size() > kSeedDigits) hub_id.remove_prefix(hub_id.size() - kSeedDigits);
  return std::string(hub_id);
}

common::Result<int64_t> ParseSeed(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return common::Errorf("invalid hexadecimal number \"{}\"", text);
  // Accumulated as a magnitude so that the most negative number still fits.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : digits) {
    const int digit = HexDigit(c);
    if (digit < 0) return common::Errorf("invalid hexadecimal number \"{}\"", text);
    // Checked before multiplying: magnitude * 16 + digit stays within the limit exactly when
    // magnitude is at most (limit - digit) / 16.
    if (magnitude > (limit - static_cast<uint64_t>(digit)) / 16) {
      return common::Errorf("hexadecimal number \"{}\" out of range", text);
    }
    magnitude = magnitude * 16 + static_cast<uint64_t>(digit);
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // A magnitude of 2^63 has no positive int64, so it maps straight to the minimum.
  return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                          : -static_cast<int64_t>(magnitude);
}

std::chrono::nanoseconds RandomDuration(int64_t seed, std::chrono::nanoseconds min,
                                        std::chrono::nanoseconds max) {
  if (min >= max) return min;
  std::mt19937_64 generator(static_cast<uint64_t>(seed));
  // max - min can exceed the signed range (a negative min); the unsigned difference cannot.
  const uint64_t span = static_cast<uint64_t>(max.count()) - static_cast<uint64_t>(min.count());
  const uint64_t drawn = UniformBelow(generator, span);
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<uint64_t>(min.count()) + drawn));
}

}  // namespace vlbodvar::internal::scheduler
