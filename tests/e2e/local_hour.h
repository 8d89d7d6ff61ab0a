#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vlbodvar::testing {

// While it lives, programs started from this process run in a time zone whose local hour is
// `hour` now, so a daily window can be made to hold the present moment. The earlier zone is put
// back at the end.
class LocalHourNow {
 public:
  explicit LocalHourNow(int hour) {
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    int hours_behind = (utc.tm_hour - hour + 24) % 24;
    if (hours_behind > 12) hours_behind -= 24;
    // POSIX: "VLB5" is five hours behind UTC, "VLB-3" three hours ahead.
    setenv("TZ", ("VLB" + std::to_string(hours_behind)).c_str(), 1);
    tzset();
  }
  ~LocalHourNow() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  LocalHourNow(const LocalHourNow&) = delete;
  LocalHourNow& operator=(const LocalHourNow&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace vlbodvar::testing
