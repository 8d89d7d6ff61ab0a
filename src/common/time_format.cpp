#include "common/time_format.h"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace vlbodvar::common {

std::string FormatRfc3339Local(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string zone = "Z";
  if (local.tm_gmtoff != 0) {
    const long offset_minutes = std::labs(local.tm_gmtoff) / 60;
    zone = fmt::format("{}{:02}:{:02}", local.tm_gmtoff < 0 ? '-' : '+', offset_minutes / 60,
                       offset_minutes % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     zone);
}

}  // namespace vlbodvar::common
