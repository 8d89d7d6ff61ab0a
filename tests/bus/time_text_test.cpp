/*
 * Tests FormatCreationTime and ParseTime. FormatCreationTime writes local time under the TZ
 * variable, with trimmed milliseconds and Z or a ±hh:mm offset. ParseTime accepts a fixed set of
 * forms and returns a zero Time for any other text. ZoneGuard switches TZ for one scope and
 * restores it afterwards, so each case formats in its own zone. The last test checks that parsing
 * reads back exactly what formatting writes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "bus/time_text.h"

namespace vlbodvar::bus {
namespace {

using std::chrono::milliseconds;
using std::chrono::sys_days;
using std::chrono::system_clock;

class ZoneGuard {
 public:
  // tzset is called after each change so the C library's local time picks up the new zone. The
  // destructor restores the saved value, or removes TZ if there was none.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

system_clock::time_point At(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms) {
  using namespace std::chrono;
  // Builds a UTC instant from calendar fields through sys_days, so no zone affects it.
  return system_clock::time_point(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) +
                                  seconds(ss) + milliseconds(ms));
}

TEST(CreationTime, LocalTimeWithTrimmedMillisecondsAndZone) {
  struct Case {
    const char* tz;
    system_clock::time_point when;
    std::string want;
  };
  // Trailing zeros of the milliseconds are trimmed (120 becomes .12, 100 becomes .1), and a zero
  // fraction is dropped. Microseconds are cut, not rounded, so 5 ms plus 999 µs gives .005. The
  // POSIX sign is inverted: "<-0330>3:30" puts 02:00 UTC at 22:30 the day before, and a zero
  // offset is written Z.
  const Case cases[] = {
      {"UTC0", At(2024, 3, 1, 10, 15, 30, 120), "2024-03-01T10:15:30.12Z"},
      {"UTC0", At(2024, 3, 1, 10, 15, 30, 0), "2024-03-01T10:15:30Z"},
      {"UTC0", At(2024, 3, 1, 10, 15, 30, 5) + std::chrono::microseconds(999),
       "2024-03-01T10:15:30.005Z"},
      {"UTC0", At(2024, 3, 1, 10, 15, 30, 100), "2024-03-01T10:15:30.1Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 1, 15, 23, 30, 0, 999),
       "2024-01-16T00:30:00.999+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 7, 15, 12, 0, 0, 0), "2024-07-15T14:00:00+02:00"},
      {"<-0330>3:30", At(2024, 1, 1, 2, 0, 0, 10), "2023-12-31T22:30:00.01-03:30"},
      {"<+00>0", At(2024, 1, 1, 0, 0, 0, 0), "2024-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatCreationTime(c.when), c.want) << c.tz;
  }
}

TEST(TimeReader, FourFormsInOrder) {
  struct Case {
    std::string text;
    system_clock::time_point utc;
    int offset_minutes;
    int nanos;
  };
  // The seconds field holds UTC and the offset is kept apart. For example, 10:15:30-02:30 gives
  // 12:45:30 UTC with offset -150 minutes. The space-separated form needs a space before the zone,
  // and the T form allows none.
  const Case cases[] = {
      {"2024-03-01T10:15:30Z", At(2024, 3, 1, 10, 15, 30, 0), 0, 0},
      {"2024-03-01T10:15:30.5+01:00", At(2024, 3, 1, 9, 15, 30, 0), 60, 500000000},
      {"2024-03-01T10:15:30.123456789-02:30", At(2024, 3, 1, 12, 45, 30, 0), -150, 123456789},
      {"2024-03-01T10:15:30+0100", At(2024, 3, 1, 9, 15, 30, 0), 60, 0},
      {"2024-03-01 10:15:30 +0100", At(2024, 3, 1, 9, 15, 30, 0), 60, 0},
      {"2024-03-01 10:15:30.25 Z", At(2024, 3, 1, 10, 15, 30, 0), 0, 250000000},
      {"2024-03-01 10:15:30 -01:00", At(2024, 3, 1, 11, 15, 30, 0), -60, 0},
      {"2024-02-29T00:00:00Z", At(2024, 2, 29, 0, 0, 0, 0), 0, 0},
  };
  for (const auto& c : cases) {
    const Time t = ParseTime(c.text);
    ASSERT_FALSE(t.IsZero()) << c.text;
    EXPECT_EQ(t.seconds, std::chrono::time_point_cast<std::chrono::seconds>(c.utc)) << c.text;
    EXPECT_EQ(t.offset, std::chrono::minutes(c.offset_minutes)) << c.text;
    EXPECT_EQ(t.nanos, c.nanos) << c.text;
  }
  // Rejected texts include: no time or offset, an empty or ten-digit fraction, mixed separators,
  // impossible dates including 2023-02-29, hour 24, minute or second 60, short offset parts, a
  // trailing space, an unpadded month, and lowercase t or z.
  for (const std::string bad :
       {"", "2024-03-01", "2024-03-01T10:15:30", "2024-03-01T10:15:30.Z",
        "2024-03-01T10:15:30.1234567890Z", "2024-03-01 10:15:30Z", "2024-03-01T10:15:30 Z",
        "2024-02-30T10:15:30Z", "2023-02-29T10:15:30Z", "2024-03-01T24:00:00Z",
        "2024-03-01T10:60:00Z", "2024-03-01T10:15:60Z", "2024-03-01T10:15:30+1:00",
        "2024-03-01T10:15:30+01:0", "2024-03-01T10:15:30+01:00 ", "2024-3-01T10:15:30Z",
        "2024-03-01t10:15:30Z", "2024-03-01T10:15:30z", "2024-13-01T10:15:30Z"}) {
    EXPECT_TRUE(ParseTime(bad).IsZero()) << bad;
  }
}

TEST(TimeReader, ReadsWhatCreationTimeWrites) {
  // In a zone 5:45 east, the instant comes back to the millisecond and the offset reads as 345
  // minutes.
  ZoneGuard zone("<+0545>-5:45");
  const auto when = At(2030, 12, 31, 23, 59, 59, 250);
  const Time t = ParseTime(FormatCreationTime(when));
  EXPECT_EQ(t.ToTimePoint(), when);
  EXPECT_EQ(t.offset, std::chrono::minutes(345));
}

}  // namespace
}  // namespace vlbodvar::bus
