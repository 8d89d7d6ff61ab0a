/*
 * Tests how StorageData converts to and from JSON. A default state writes year-1 UTC dates and
 * empty objects. Dates round-trip to the nanosecond, and keys match regardless of case. Dates with
 * an offset are read as UTC instants, unknown keys are ignored, and a value of the wrong JSON type
 * makes FromJson return an error.
 */
#include "internal/updater/state.h"

#include <gtest/gtest.h>

#include "common/time_rfc3339_nano.h"

namespace vlbodvar::internal::updater {
namespace {

using namespace std::chrono_literals;

TEST(UpdaterState, ANewStateIsWrittenWithZeroDatesAndEmptyMaps) {
  EXPECT_EQ(common::WriteJson(ToJson(StorageData{})),
            R"({"known_versions":{},"last_notify_date":"0001-01-01T00:00:00Z",)"
            R"("last_update_date":"0001-01-01T00:00:00Z","installed_apps":{}})");
}

TEST(UpdaterState, RoundTripsDatesToTheNanosecondAndBothMaps) {
  StorageData data;
  data.KnownVersions = {{"alpha", "1.3"}, {"bravo", "2:0.1-1"}};
  data.LastNotifyDate = std::chrono::sys_days{std::chrono::year(2024) / 5 / 1} + 10h + 123456789ns;
  data.InstalledApps = {"alpha", "zulu"};
  StorageData read;
  ASSERT_FALSE(FromJson(*common::ParseJson(common::WriteJson(ToJson(data))), read));
  EXPECT_EQ(read.KnownVersions, data.KnownVersions);
  EXPECT_EQ(read.LastNotifyDate, data.LastNotifyDate);
  // A year-1 date written back reads as unset.
  EXPECT_FALSE(read.LastUpdateDate);
  EXPECT_EQ(read.InstalledApps, data.InstalledApps);
}

TEST(UpdaterState, ReadsKeysWithoutRegardToCaseAndRefusesWrongTypes) {
  StorageData read;
  ASSERT_FALSE(FromJson(*common::ParseJson(R"({"KNOWN_VERSIONS":{"a":"1"},
      "Last_Update_Date":"2024-05-01T10:00:00+02:00","installed_apps":{"x":{}},"other":1})"),
                        read));
  EXPECT_EQ(read.KnownVersions.at("a"), "1");
  // 10:00 at +02:00 is 08:00 UTC.
  EXPECT_EQ(read.LastUpdateDate, std::chrono::sys_days{std::chrono::year(2024) / 5 / 1} + 8h);
  // installed_apps is written as an object, and its keys form the set.
  EXPECT_TRUE(read.InstalledApps.contains("x"));

  // An array where an object is due, a number where a date is due, a non-string version, and a
  // top-level array.
  for (const char* bad : {R"({"installed_apps":["x"]})", R"({"last_notify_date":5})",
                          R"({"known_versions":{"a":1}})", "[]"}) {
    StorageData state;
    EXPECT_TRUE(FromJson(*common::ParseJson(bad), state)) << bad;
  }
}

}  // namespace
}  // namespace vlbodvar::internal::updater
