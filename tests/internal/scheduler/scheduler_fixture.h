#pragma once

#include <time.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "framework/hub/info.h"
#include "internal/config/service.h"
#include "internal/scheduler/hub.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::scheduler::testing_support {

// A hub whose identity the test sets; counts how often it is asked.
class FakeHub final : public Hub {
 public:
  explicit FakeHub(std::string hub_id) : hub_id_(std::move(hub_id)) {}
  common::Result<framework::hub::Info> Info(std::stop_token) override {
    ++calls;
    if (failure) return failure;
    framework::hub::Info info;
    info.HubID = hub_id_;
    return info;
  }
  void SetHubId(std::string hub_id) { hub_id_ = std::move(hub_id); }

  common::Error failure;
  int calls = 0;

 private:
  std::string hub_id_;
};

// Settings over an empty defaults file, with `live` as the settings file.
inline std::unique_ptr<config::Service> SettingsWith(const testing::TempDir& conf,
                                                     const testing::TempDir& work,
                                                     const std::string& live = "{}") {
  conf.Write("config.json", "{}");
  work.Write("config.json", live);
  auto service = std::make_unique<config::Service>(conf / "", work / "");
  if (service->Load()) return nullptr;
  return service;
}

// A local wall time in the process's zone (daylight saving time as the zone says).
inline std::chrono::system_clock::time_point Local(int year, int month, int day, int hour,
                                                   int minute = 0, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

// Runs the tests of a suite in a zone with daylight saving time, whatever the machine's zone.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (previous_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", previous_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string previous_;
};

}  // namespace vlbodvar::internal::scheduler::testing_support
