/*
 * Checks the registry's persisted state file, update_registry.json: its date with nanoseconds and
 * zone offset, its tab-indented key order, reuse across a restart, the zero-time default, a null
 * manifest, an unreadable file, and the fallback to the backup copy. ZoneGuard pins TZ for the
 * length of one test and restores it afterwards, so local offsets are predictable.
 */
#include "internal/registry/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "common/json.h"
#include "registry_fixture.h"

namespace vlbodvar::internal::registry {
namespace {

// Runs the test body in a fixed zone, so stored dates have a known offset.
class ZoneGuard {
 public:
  // Records any previous TZ, sets the new zone, and calls tzset so the C time functions pick it
  // up.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    // An empty saved value is taken to mean TZ was unset, so it is removed again rather than set
    // to an empty string.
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

using StateTest = RegistryTest;

TEST_F(StateTest, StoredDateHasNanosecondsAndTheZoneOffset) {
  // On May 1 this zone's summer rule applies, so 12:03:09 UTC is written as 14:03:09+02:00.
  ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 123456700ns is written with seven fraction digits, .1234567.
  clock_->Set(std::chrono::sys_days(kToday) + 12h + 3min + 9s + 123456700ns);
  Start();
  Deliver(ManifestReport(R"({"packages": [{"name": "bexmo", "updates": {"beta": "2.0"}}]})"));
  const common::Json stored = *common::ParseJson(work_.Read("update_registry.json"));
  EXPECT_EQ(stored["date"], "2024-05-01T14:03:09.1234567+02:00");
  EXPECT_EQ(stored["manifest"]["packages"][0]["name"], "bexmo");
  EXPECT_EQ(stored["manifest"]["packages"][0]["updates"]["beta"], "2.0");
  // Tab-indented, keys in declaration order.
  const std::string text = work_.Read("update_registry.json");
  // The file must open with a tab-indented "manifest" key, which must come before "date".
  EXPECT_EQ(text.rfind("{\n\t\"manifest\": ", 0), 0u) << text;
  EXPECT_LT(text.find("\"manifest\""), text.find("\"date\""));
}

TEST_F(StateTest, StateSurvivesARestart) {
  Start();
  Deliver(ManifestReport(R"({"packages": [{"name": "bexmo", "disallowed_vessas": ["2v0"]}]})"));
  clock_->Advance(5h);

  // A new registry over the same working directory: the manifest is fresh and served as is.
  bus_ = std::make_shared<testing::FakeBus>();
  Start();
  auto manifest = registry_->GetManifest(false);
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ((*manifest)->Packages.at(0).Name, "bexmo");
  EXPECT_EQ((*manifest)->Packages.at(0).DisallowedVessas, std::vector<std::string>{"2v0"});
  EXPECT_EQ(Requests(), 0u);

  // The state was stored at 12:00, so the manifest is now 6h plus 1ns old and stale.
  clock_->Advance(1h + 1ns);  // the stored date keeps its nanoseconds: now stale
  bus_->FailPublishes(common::Error("offline"));
  EXPECT_FALSE(registry_->GetManifest(false));
  // The publish fails, but one request attempt is still recorded, which shows the stale state led
  // to a send.
  EXPECT_EQ(bus_->SentTo(kRequestTopic).size(), 1u);
}

TEST_F(StateTest, NewStateIsTheZeroTimeAndAlwaysStale) {
  StorageData empty;
  // A default StorageData serializes with a null manifest and the zero time.
  EXPECT_EQ(common::WriteJson(ToJson(empty)), R"({"manifest":null,"date":"0001-01-01T00:00:00Z"})");
  work_.Write("update_registry.json", R"({"manifest": null, "date": "0001-01-01T00:00:00Z"})");
  // A zero date is stale, so the call sends a request and fails after the 20ms timeout.
  Start(R"("registry": {"refresh_timeout": "20ms"})");
  EXPECT_FALSE(registry_->GetManifest(false));
  EXPECT_EQ(Requests(), 1u);
}

TEST_F(StateTest, StoredDateWithoutManifestIsNoManifest) {
  // The date 11:00Z is one hour before the clock, so the state is fresh and nothing is sent, but
  // the null manifest yields an error.
  work_.Write("update_registry.json", R"({"manifest": null, "date": "2024-05-01T11:00:00Z"})");
  Start();
  EXPECT_EQ(registry_->GetManifest(false).error().Message(), "registry: empty manifest");
}

TEST_F(StateTest, UnreadableStateFileFailsConstruction) {
  // An unparseable state file with no earlier save makes NewRegistry fail with a storage error
  // that names the path.
  work_.Write("update_registry.json", "{torn");
  conf_.Write("config.json", "{}");
  config::Service settings(conf_ / "", work_ / "");
  ASSERT_FALSE(settings.Load());
  auto registry = NewRegistry(events_, bus_, settings, work_ / "", clock_);
  ASSERT_FALSE(registry);
  EXPECT_EQ(
      registry.error().Message().rfind("storage: cannot unmarshal a configuration file from path " +
                                           work_ / "update_registry.json",
                                       0),
      0u);
}

TEST_F(StateTest, TornStateFileFallsBackToTheBackup) {
  Start();
  Deliver(ManifestReport(R"({"packages": [{"name": "first"}]})"));
  Deliver(ManifestReport(R"({"packages": [{"name": "second"}]})"));
  // Only the main file is corrupted. The restarted registry serves "first", so the backup holds
  // the state from before the last save.
  work_.Write("update_registry.json", "{torn");
  Start();
  EXPECT_EQ((*registry_->GetManifest(false))->Packages.at(0).Name, "first");
}

}  // namespace
}  // namespace vlbodvar::internal::registry
