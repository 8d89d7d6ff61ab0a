/*
 * Checks that FormatRfc3339NanoLocal prints a time in the zone that TZ selects. The fraction keeps
 * only its significant digits and is left out when zero. The zone is shown as Z or as a numeric
 * offset.
 */
#include "common/time_rfc3339_nano.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vlbodvar::common {
namespace {

using namespace std::chrono;

TEST(FormatRfc3339NanoLocalTest, FractionKeepsItsSignificantDigits) {
  const char* previous = std::getenv("TZ");
  // The value is copied because the setenv calls below may invalidate the pointer getenv returned;
  // an unset TZ is kept as empty and restored by unsetting.
  const std::string saved = previous ? previous : "";
  const sys_seconds base = sys_days(year(2024) / 5 / 1) + 12h + 3min + 9s;
  struct Case {
    const char* zone;
    system_clock::time_point time;
    const char* text;
  };
  // The cases show that trailing zeros are cut (120ms prints .12, 500us prints .0005) and that a
  // time before 1970 still gets a positive fraction (.25).
  const Case cases[] = {
      {"UTC0", base, "2024-05-01T12:03:09Z"},
      {"UTC0", base + 1ns, "2024-05-01T12:03:09.000000001Z"},
      {"UTC0", base + 120ms, "2024-05-01T12:03:09.12Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", base + 123456789ns, "2024-05-01T14:03:09.123456789+02:00"},
      {"EST5", base + 500us, "2024-05-01T07:03:09.0005-05:00"},
      {"UTC0", sys_days(year(1969) / 12 / 31) + 23h + 59min + 59s + 250ms,
       "1969-12-31T23:59:59.25Z"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    // Without tzset the new TZ need not affect the local-time conversion inside the formatter.
    tzset();
    EXPECT_EQ(FormatRfc3339NanoLocal(c.time), c.text);
  }
  if (saved.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved.c_str(), 1);
  }
  tzset();
}

}  // namespace
}  // namespace vlbodvar::common
