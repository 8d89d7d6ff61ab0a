/*
 * Checks the duration text parser and formatter against fixed tables. Valid text must give the
 * exact nanosecond count, and bad text must fail with the exact message. Formatting must give the
 * canonical text and parse back to the same count. Each table row runs in a loop, with the input
 * attached to any failed expectation so the failing row is named.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vlbodvar::common {
namespace {

using namespace std::chrono_literals;

// One valid input and the signed 64-bit nanosecond count it must parse to.
struct ParseCase {
  const char* text;
  int64_t nanoseconds;
};

TEST(ParseDuration, ReadsValidText) {
  // Units add up in any order and each may carry a fraction: "10.5s4m" is 10.5 s plus 240 s, 250
  // 500 000 000 ns. A sign applies to the whole text, and a lone "0" needs no unit. The rows at
  // the int64 limits must be exact, and "0.3333333333333333333h" must land exactly on 1200 s
  // though its digits fall just short of a third of an hour.
  const ParseCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"30s", 30'000'000'000},
      {"1478s", 1'478'000'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-0s", 0},
      {"5.0s", 5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.0s", 1'000'000'000},
      {"1.00s", 1'000'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xC2\xB5s", 12'000},  // micro sign
      {"12\xCE\xBCs", 12'000},  // Greek mu
      {"13ms", 13'000'000},
      {"14s", 14'000'000'000},
      {"15m", 900'000'000'000},
      {"16h", 57'600'000'000'000},
      {"3h30m", 12'600'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"52763797000ns", 52'763'797'000},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"9007199254740993ns", 9'007'199'254'740'993},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"9223372036854775.807us", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"0.100000000000000000000h", 360'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
  };
  for (const auto& c : cases) {
    auto parsed = ParseDuration(c.text);
    // ASSERT ends the test on a failed parse, so the value is never read from an error result.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->count(), c.nanoseconds) << c.text;
  }
}

TEST(ParseDuration, RefusesGarbageWithTheExactText) {
  // Each bad text must fail with the message shown, quoting the whole input. A unit runs until the
  // next digit or dot, so "1s " reports the unit "s " with its space. Overflow is caught across
  // parts too: "9223372036854ms775us808ns" sums to one past the int64 maximum, and "3000000h" is
  // 1.08e19 ns.
  const std::pair<const char*, const char*> cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"90", "time: missing unit in duration \"90\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1.5x2s", "time: unknown unit \"x\" in duration \"1.5x2s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = ParseDuration(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().Message(), message) << text;
  }
}

TEST(FormatDuration, WritesCanonicalText) {
  // Below a second the output uses the largest unit that fits, with a trimmed fraction. From a
  // minute up, hours and minutes are written in full and zero parts are kept, as in "15m0s". The
  // int64 maximum works out to 2562047 h, 47 m and 16.854775807 s.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {2'200'000, "2.2ms"},
      {250'000'000, "250ms"},
      {1'500'000'000, "1.5s"},
      {3'300'000'000, "3.3s"},
      {30'000'000'000, "30s"},
      {900'000'000'000, "15m0s"},
      {4 * 60'000'000'000LL + 5'001'000'000LL, "4m5.001s"},
      {5'400'000'000'000, "1h30m0s"},
      {21'600'000'000'000, "6h0m0s"},
      {-123'400'000'000, "-2m3.4s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [nanoseconds, text] : cases) {
    EXPECT_EQ(FormatDuration(Duration(nanoseconds)), text) << nanoseconds;
  }
}

TEST(FormatDuration, RoundTripsThroughParse) {
  // The int64 minimum is included because negating it would overflow int64.
  for (const int64_t n : {int64_t{0}, int64_t{7}, int64_t{1'234'567}, int64_t{-98'765'432'100},
                          int64_t{86'400'000'000'000}, std::numeric_limits<int64_t>::min()}) {
    auto parsed = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->count(), n);
  }
}

}  // namespace
}  // namespace vlbodvar::common
