/*
 * Formats a time as RFC 3339 in local time via localtime_r, adding an optional trimmed millisecond
 * fraction and the zone offset taken from tm_gmtoff.
 */
#include "common/time_format.h"

#include <ctime>

#include <fmt/format.h>

namespace vlbodvar::common {

std::string FormatRfc3339Local(std::chrono::system_clock::time_point time, bool millis) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  const auto secs = floor<seconds>(since);  // floor, also before 1970
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&tt, &local);

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The fraction is measured from the floored second, so it is never negative. For example, 90 ms
  // formats as "090" and is trimmed to "09".
  if (const auto ms = duration_cast<milliseconds>(since - secs).count(); millis && ms != 0) {
    std::string fraction = fmt::format("{:03}", ms);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // Offsets with seconds (historic local mean times) are cut to whole minutes.
    const long abs_minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
  }
  return out;
}

}  // namespace vlbodvar::common
