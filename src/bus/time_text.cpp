/*
 * Reads timestamps in four fixed layouts and formats creation times through the common formatter.
 * ParseTime tries ParseForm with each layout in turn and returns the first valid result, or else
 * the zero time. ParseForm checks the date and time at fixed positions, reads an optional fraction
 * of 1 to 9 digits, then reads the zone, and stores UTC seconds with the offset subtracted.
 */
#include "bus/time_text.h"

#include "common/time_format.h"

namespace vlbodvar::bus {
namespace {

// Reads exactly `count` digits at `pos`. The value is only written on success.
bool Digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// One of the four accepted forms: `date_sep` between date and time, `zone_sep` (0 for none)
// before the zone, and whether the offset has a colon.
Time ParseForm(std::string_view s, char date_sep, char zone_sep, bool colon) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length check comes before any index read, since Digits at 0 only proves four characters.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != date_sep || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return {};
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t digits = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++digits > 9) return {};
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (digits == 0) return {};
    // Scales to nanoseconds: ".12" reads 12, then becomes 120000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (zone_sep != 0) {
    if (pos >= s.size() || s[pos] != zone_sep) return {};
    ++pos;
  }
  if (pos >= s.size()) return {};
  int offset_minutes = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    // With a colon, "+01:00" has its minutes at pos+4; without one, "+0100" has them at pos+3.
    const size_t minutes_at = pos + (colon ? 4 : 3);
    if (!Digits(s, pos + 1, 2, oh) || (colon && (pos + 3 >= s.size() || s[pos + 3] != ':')) ||
        !Digits(s, minutes_at, 2, om) || oh > 23 || om > 59) {
      return {};
    }
    // "-05:30" gives -330 minutes.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos = minutes_at + 2;
  } else {
    return {};
  }
  if (pos != s.size()) return {};

  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Rejects impossible dates such as February 30, and rejects second 60.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return {};
  Time t;
  t.offset = minutes(offset_minutes);
  // Local time minus the offset: 10:15:30 at +01:00 is stored as 09:15:30 UTC.
  t.seconds = sys_seconds(sys_days(date)) + hours(hour) + minutes(minute) +
              std::chrono::seconds(second) - t.offset;
  t.nanos = nanos;
  t.valid = true;
  return t;
}

}  // namespace

std::string FormatCreationTime(std::chrono::system_clock::time_point when) {
  return common::FormatRfc3339Local(when, /*millis=*/true);
}

Time ParseTime(std::string_view text) {
  if (Time t = ParseForm(text, 'T', 0, true); t.valid) return t;
  if (Time t = ParseForm(text, 'T', 0, false); t.valid) return t;
  // The space forms also need a space before the zone, as in "2024-03-01 10:15:30 +0100" or
  // "2024-03-01 10:15:30 Z".
  if (Time t = ParseForm(text, ' ', ' ', false); t.valid) return t;
  return ParseForm(text, ' ', ' ', true);
}

}  // namespace vlbodvar::bus
