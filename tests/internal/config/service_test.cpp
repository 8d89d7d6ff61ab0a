/*
 * Tests the configuration Service, which reads a defaults directory and a working directory,
 * serves typed getters with fallbacks and writes changes back to the working file. The ServiceTest
 * fixture writes an empty defaults file, optionally a live working file, then builds and loads a
 * Service that shares the fixture's fake clock, so the test can move the time the Service stamps.
 * Saved re-reads the working file after a setter to check what reached disk. Load must report no
 * error before any getter is trusted. Free tests cover strategy inclusion, which needs no Service.
 */
#include "internal/config/service.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::config {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;

class ServiceTest : public ::testing::Test {
 protected:
  // TZ and the fake clock are fixed so every configured_at string is predictable; tzset is needed
  // after setenv so the C library actually picks up the new zone.
  void SetUp() override {
    setenv("TZ", "Europe/Oslo", 1);
    tzset();
    clock_->Set(std::chrono::system_clock::from_time_t(1'765'800'000));  // 2025-12-15 12:00 UTC
  }
  // The defaults file is "{}", so any key missing from `live` comes from the Service's built-in
  // fallbacks; an empty `live` leaves the working directory without a config.json.
  std::unique_ptr<Service> Loaded(const std::string& live) {
    conf_.Write("config.json", "{}");
    if (!live.empty()) work_.Write("config.json", live);
    auto service = std::make_unique<Service>(conf_ / "", work_ / "", clock_);
    EXPECT_FALSE(service->Load());
    return service;
  }
  // Dereferences the parse result without checking it, so it relies on every save leaving valid
  // JSON behind.
  common::Json Saved() { return *common::ParseJson(work_.Read("config.json")); }

  TempDir conf_;
  TempDir work_;
  // Shared with each Service built by Loaded, so clock_->Advance changes the time the Service
  // stamps.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(ServiceTest, DurationGettersFallBackOnMissingOrUnreadableText) {
  // "90" has no unit and "" has no value; updater and timezone settings sit in nested objects,
  // while "1h30m" combines two units into 90 minutes.
  auto s = Loaded(R"({"task_check_interval":"90","updater":{"static_notify_time":"",
      "min_update_time":"-2h","max_try_time":"1h30m"},"timezone":{"interval":"0"}})");
  EXPECT_EQ(s->GetTaskCheckInterval(), 15min);  // no unit
  EXPECT_EQ(s->GetTaskTimezoneCheckInterval(), 0s);
  EXPECT_EQ(s->GetStaticNotifyTime(), 0s);
  // Getters do not validate: a negative duration in the file is returned as is.
  EXPECT_EQ(s->GetMinUpdateTime(), -2h);  // negative values pass through
  EXPECT_EQ(s->GetMaxTryTime(), 90min);
  // Every remaining duration is absent from the file, so each getter must return its built-in
  // fallback; the getters are called once, when the array is built.
  const std::pair<Duration, Duration> fallbacks[] = {
      {s->GetRegistryRefreshInterval(), 6h},
      {s->GetRegistryRefreshTimeout(), 15s},
      {s->GetInitialBackoff(), 30s},
      {s->GetRepeatedBackoff(), 15min},
      {s->GetFinalBackoff(), 1h},
      {s->GetMinNotifyHour(), 10h},
      {s->GetMaxNotifyHour(), 16h},
      {s->GetMaxUpdateTime(), 5h},
      {s->GetStaticUpdateTime(), 0s},
      {s->GetTimezoneTaskInitialBackoff(), 5min},
      {s->GetTimezoneTaskRepeatedBackoff(), 45min},
      {s->GetTimezoneTaskFinalBackoff(), 24h},
      {s->GetDownloadConnectTimeout(), 30s},
      {s->GetDownloadStallTimeout(), 60s},
  };
  for (const auto& [got, want] : fallbacks) EXPECT_EQ(got, want);
  EXPECT_EQ(s->GetAutoUpdateStrategy(), "critical");
  EXPECT_EQ(s->GetInitialFailureCount(), 0u);
  EXPECT_EQ(s->GetInfoFile(), "/var/lib/veltro/hub/hub.json");
}

TEST_F(ServiceTest, SettersWriteCanonicalTextAndStampTheChange) {
  auto s = Loaded("");
  ASSERT_FALSE(s->SetTaskCheckInterval(90min));
  common::Json saved = Saved();
  // Canonical text drops no zero fields inside a value: 90 minutes becomes "1h30m0s", while 1500ms
  // below becomes "1.5s" and 30s becomes "30s".
  EXPECT_EQ(saved["task_check_interval"], "1h30m0s");
  // The fixed clock reads 12:00 UTC, and Oslo's winter offset of +01:00 gives 13:00+01:00.
  EXPECT_EQ(saved["configured_at"], "2025-12-15T13:00:00+01:00");
  EXPECT_EQ(s->GetTaskCheckInterval(), 90min);

  ASSERT_FALSE(s->SetTimezoneTaskFinalBackoff(1500ms));
  EXPECT_EQ(Saved()["timezone"]["backoff"]["final"], "1.5s");
  ASSERT_FALSE(s->SetStaticUpdateTime(30s));
  EXPECT_EQ(Saved()["updater"]["static_update_time"], "30s");

  // After an hour passes, the two failure-count setters still leave configured_at as it was, but
  // the timezone task's failure count stamps the new 14:00; so stamping depends on the setter.
  clock_->Advance(1h);
  ASSERT_FALSE(s->SetInitialFailureCount(3));
  ASSERT_FALSE(s->SetRepeatedFailureCount(4));
  saved = Saved();
  EXPECT_EQ(saved["initial_failure_count"], 3);
  EXPECT_EQ(saved["repeated_failure_count"], 4);
  EXPECT_EQ(saved["configured_at"], "2025-12-15T13:00:00+01:00");  // unchanged
  ASSERT_FALSE(s->SetTimezoneTaskInitialFailureCount(3));
  EXPECT_EQ(Saved()["configured_at"], "2025-12-15T14:00:00+01:00");

  // The stamp follows the process zone, not the zone being set: with TZ at UTC the stamp ends in Z
  // even though the stored zone is Europe/Oslo.
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_FALSE(s->SetTimeZone("Europe/Oslo"));
  EXPECT_EQ(Saved()["configured_at"], "2025-12-15T13:00:00Z");
  EXPECT_EQ(s->GetTimeZone(), "Europe/Oslo");
}

// A duration no setting can use is refused with the setter's error and leaves the file alone:
// negative ones everywhere, zero where it would stop a task after one run, fail every manifest
// request or retry without pause. Zero stays a valid time of day and "no limit".
TEST_F(ServiceTest, DurationSettersRefuseValuesTheirSettingCannotUse) {
  // Each row pairs the key named in the error text, the setter as a member-function pointer, and
  // whether that setting accepts zero.
  auto s = Loaded("");
  using Setter = common::Error (Service::*)(Duration);
  struct Row {
    const char* key;
    Setter set;
    bool zero_allowed;
  };
  const Row rows[] = {
      {"registry_refresh_interval", &Service::SetRegistryRefreshInterval, true},
      {"registry_refresh_timeout", &Service::SetRegistryRefreshTimeout, false},
      {"initial_backoff", &Service::SetInitialBackoff, false},
      {"repeated_backoff", &Service::SetRepeatedBackoff, false},
      {"final_backoff", &Service::SetFinalBackoff, false},
      {"task_check_interval", &Service::SetTaskCheckInterval, false},
      {"timezone.interval", &Service::SetTaskTimezoneCheckInterval, false},
      {"min_notify_hour", &Service::SetMinNotifyHour, true},
      {"max_notify_hour", &Service::SetMaxNotifyHour, true},
      {"static_notify_time", &Service::SetStaticNotifyTime, true},
      {"min_update_time", &Service::SetMinUpdateTime, true},
      {"max_update_time", &Service::SetMaxUpdateTime, true},
      {"static_update_time", &Service::SetStaticUpdateTime, true},
      {"max_try_time", &Service::SetMaxTryTime, true},
      {"timezone.backoff.initial", &Service::SetTimezoneTaskInitialBackoff, false},
      {"timezone.backoff.repeated", &Service::SetTimezoneTaskRepeatedBackoff, false},
      {"timezone.backoff.final", &Service::SetTimezoneTaskFinalBackoff, false},
      {"download_connect_timeout", &Service::SetDownloadConnectTimeout, true},
      {"download_stall_timeout", &Service::SetDownloadStallTimeout, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    // Taken once per row, before both negative attempts, so the comparison after a refused zero
    // also shows that the negative refusals wrote nothing.
    const std::string before = work_.Read("config.json");
    // Negative values are quoted in canonical form: minus five minutes reads "-5m0s", and minus
    // one nanosecond reads "-1ns".
    EXPECT_EQ(((*s).*row.set)(-5min).Message(),
              std::string("config: ") + row.key + " must not be negative: -5m0s");
    EXPECT_EQ(((*s).*row.set)(-1ns).Message(),
              std::string("config: ") + row.key + " must not be negative: -1ns");
    const common::Error zero = ((*s).*row.set)(0s);
    if (row.zero_allowed) {
      EXPECT_FALSE(zero) << zero.Message();
    } else {
      EXPECT_EQ(zero.Message(),
                std::string("config: ") + row.key + " must be greater than zero: 0s");
      EXPECT_EQ(work_.Read("config.json"), before);
    }
    // One nanosecond, the smallest positive value, must pass every setter.
    EXPECT_FALSE(((*s).*row.set)(1ns));
  }
}

// Zero in the shipped defaults or in a file written before the check is read as it is.
TEST_F(ServiceTest, AZeroDurationAlreadyInTheFileIsStillRead) {
  // Validation lives only in the setters: zero and even a negative value already in the file load
  // without complaint.
  auto s = Loaded(R"({"task_check_interval":"0s","registry":{"refresh_timeout":"0s"},
      "initial_backoff":"-1s"})");
  EXPECT_EQ(s->GetTaskCheckInterval(), 0s);
  EXPECT_EQ(s->GetRegistryRefreshTimeout(), 0s);
  EXPECT_EQ(s->GetInitialBackoff(), -1s);
}

// Setters save after releasing the record's lock; the saves must still reach the file in the
// order of the changes, so the file ends as the record does.
TEST_F(ServiceTest, ConcurrentSettersLeaveTheFileAsTheRecord) {
  auto s = Loaded("");
  std::vector<std::thread> setters;
  // Four threads each make 25 changes with distinct minute values (t*100+i) and alternate log
  // levels; the final value depends on scheduling, so the check compares the file with the getters
  // rather than with a fixed value.
  for (int t = 0; t < 4; ++t) {
    setters.emplace_back([&s, t] {
      for (int i = 1; i <= 25; ++i) {
        EXPECT_FALSE(s->SetTaskCheckInterval(std::chrono::minutes(t * 100 + i)));
        EXPECT_FALSE(s->SetLogLevel(t % 2 ? "debug" : "warning"));
      }
    });
  }
  for (auto& setter : setters) setter.join();
  const common::Json saved = Saved();
  // Passes only if the last save to reach the file comes from the last change, so out-of-order
  // saves would fail here.
  EXPECT_EQ(saved["task_check_interval"], common::FormatDuration(s->GetTaskCheckInterval()));
  EXPECT_EQ(saved["log_level"], s->GetLogLevel());
}

TEST_F(ServiceTest, StrategyIsValidatedCaseSensitively) {
  // "Latest" with a capital letter is unknown, so loading falls back to "critical".
  auto s = Loaded(R"({"registry":{"auto_update_strategy":"Latest"}})");
  EXPECT_EQ(s->GetAutoUpdateStrategy(), "critical");
  const std::string before = work_.Read("config.json");
  EXPECT_EQ(s->SetAutoUpdateStrategy("Latest").Message(),
            "config: invalid auto update strategy: Latest");
  EXPECT_EQ(work_.Read("config.json"), before);
  ASSERT_FALSE(s->SetAutoUpdateStrategy("beta"));
  EXPECT_EQ(s->GetAutoUpdateStrategy(), "beta");
  EXPECT_EQ(Saved()["registry"]["auto_update_strategy"], "beta");
}

TEST_F(ServiceTest, FileKeepsEveryKeyInDeclarationOrder) {
  auto s = Loaded("");
  // One setter rewrites the whole file, including every key that was never set.
  ASSERT_FALSE(s->SetLogLevel("info"));
  std::vector<std::string> keys;
  const common::Json saved = Saved();
  // Keys are collected in the order in which the parsed object iterates them.
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"mqtt_server_uri",
                                             "mqtt_server_username",
                                             "mqtt_server_password",
                                             "mqtt_client_id_prefix",
                                             "info_file",
                                             "log_file",
                                             "log_level",
                                             "log_format",
                                             "configured_at",
                                             "initial_backoff",
                                             "repeated_backoff",
                                             "final_backoff",
                                             "initial_failure_count",
                                             "repeated_failure_count",
                                             "task_check_interval",
                                             "timezone",
                                             "updater",
                                             "registry",
                                             "time_zone",
                                             "skadi",
                                             "local_api_default_password",
                                             "package_storage_url",
                                             "app_store_repo_prefix",
                                             "download_connect_timeout",
                                             "download_stall_timeout",
                                             "cloud_api_root_url_prod",
                                             "cloud_api_root_url_beta",
                                             "log_upload_url_prod",
                                             "log_upload_url_beta"};
  EXPECT_EQ(keys, expected);
}

TEST_F(ServiceTest, WrongTypesFallBackToTheDefaultsFile) {
  // A number where a string belongs and a negative count where an unsigned one belongs both fall
  // back to the defaults file's values, not to the built-in fallbacks.
  conf_.Write("config.json", R"({"log_level":"warning","initial_failure_count":2})");
  work_.Write("config.json", R"({"log_level":5,"initial_failure_count":-1})");
  Service s(conf_ / "", work_ / "", clock_);
  ASSERT_FALSE(s.Load());
  EXPECT_EQ(s.GetLogLevel(), "warning");
  EXPECT_EQ(s.GetInitialFailureCount(), 2u);
}

TEST(Strategies, IncludeThemselvesAndNarrowerOnes) {
  using V = std::vector<AutoUpdateStrategy>;
  // Each strategy lists itself, then every narrower one, from widest to narrowest; an unknown or
  // differently cased name gives an empty list.
  EXPECT_EQ(IncludedStrategies("beta"), (V{"beta", "latest", "recommended", "critical"}));
  EXPECT_EQ(IncludedStrategies("recommended"), (V{"recommended", "critical"}));
  EXPECT_EQ(IncludedStrategies("critical"), (V{"critical"}));
  EXPECT_EQ(IncludedStrategies(""), V{});
  EXPECT_EQ(IncludedStrategies("Beta"), V{});
}

TEST_F(ServiceTest, CloudApiRootUrlsAreReadAsStored) {
  auto s =
      Loaded(R"({"cloud_api_root_url_prod":"https://p","cloud_api_root_url_beta":"https://b"})");
  EXPECT_EQ(s->GetCloudApiRootUrlProd(), "https://p");
  EXPECT_EQ(s->GetCloudApiRootUrlBeta(), "https://b");
}

TEST_F(ServiceTest, LogUploadUrlFollowsTheEnvironmentExactly) {
  auto s = Loaded(
      R"({"log_upload_url_prod":"https://p/files","log_upload_url_beta":"https://b/files"})");
  // Only the exact text "beta" picks the beta address; the empty string and "Beta" both get prod.
  EXPECT_EQ(s->GetLogUploadUrl("beta"), "https://b/files");
  EXPECT_EQ(s->GetLogUploadUrl("prod"), "https://p/files");
  EXPECT_EQ(s->GetLogUploadUrl(""), "https://p/files");
  EXPECT_EQ(s->GetLogUploadUrl("Beta"), "https://p/files");
}

TEST_F(ServiceTest, SkadiHostFollowsTheEnvironment) {
  // Hosts sit in an object keyed by environment under skadi.grpc_host and follow the same exact
  // "beta" rule.
  auto s = Loaded(R"({"skadi":{"grpc_host":{"prod":"p:443","beta":"b:443"}},"info_file":"/x"})");
  EXPECT_EQ(s->GetSkadiHost("beta"), "b:443");
  EXPECT_EQ(s->GetSkadiHost("prod"), "p:443");
  EXPECT_EQ(s->GetSkadiHost(""), "p:443");
  EXPECT_EQ(s->GetSkadiHost("Beta"), "p:443");
  EXPECT_EQ(s->GetInfoFile(), "/x");
}

TEST_F(ServiceTest, SettingsThatDoNotDecodeAreQuotedWithoutTheBrokerPassword) {
  // One file is valid JSON with a string where a count belongs, the other stops mid-object; both
  // carry the broker password.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"valid JSON, wrong type",
       "{\n\t\"mqtt_server_username\": \"hub\",\n\t\"mqtt_server_password\": "
       "\"pa55-w0rd\",\n\t\"initial_failure_count\": \"x\"\n}"},
      {"not JSON", R"({"mqtt_server_username": "hub", "mqtt_server_password": "pa55-w0rd",)"},
  };
  for (const auto& [label, content] : files) {
    SCOPED_TRACE(label);
    {
      SCOPED_TRACE("logged when falling back to the defaults");
      // The capture must live for the whole Load so that the single fallback warning is recorded.
      testing::LogCapture log;
      auto service = Loaded(content);
      const auto lines = log.WithPrefix("storage: failed to read the configuration file");
      ASSERT_EQ(lines.size(), 1u);
      const std::string error = lines[0]["error"];
      EXPECT_EQ(error.find("pa55-w0rd"), std::string::npos) << error;
      // The quoted contents keep the file's own "key": "value" spacing, with only the password
      // value replaced by "***" while the username stays readable.
      EXPECT_NE(error.find(R"("mqtt_server_password": "***")"), std::string::npos) << error;
      EXPECT_NE(error.find(R"("mqtt_server_username": "hub")"), std::string::npos) << error;
    }
    {
      SCOPED_TRACE("returned when there are no defaults");
      // Without a defaults file there is nothing to fall back to, so Load itself returns the
      // error, which still quotes the contents without the password.
      TempDir empty_conf;
      work_.Write("config.json", content);
      Service service(empty_conf / "", work_ / "", clock_);
      const common::Error e = service.Load();
      EXPECT_NE(e.Message().find("with contents '"), std::string::npos) << e.Message();
      EXPECT_EQ(e.Message().find("pa55-w0rd"), std::string::npos) << e.Message();
    }
  }
}

}  // namespace
}  // namespace vlbodvar::internal::config
