/*
 * Tests that LoadInfo turns a JSON file into an Info record of six text fields. Key names match
 * whatever their case, unknown keys are skipped, and absent keys leave their field empty. Each
 * failure message starts with a fixed prefix that names the path. An empty path falls back to a
 * default file, which is checked only through the error text.
 */
#include "framework/hub/info.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vlbodvar::framework::hub {
namespace {

using testing::TempDir;

TEST(LoadInfoTest, ReadsEveryKeyWithoutRegardToCase) {
  TempDir dir;
  dir.Write("hub.json",
            R"({"HUB_ID":"h-1","site_id":"s-2","site_name":"Home","Site_Type":"house",)"
            R"("environment":"prod","cloud_api_root_url":"https://api.example","extra":5})");
  // The upper-case HUB_ID and mixed-case Site_Type still fill their fields, and the unknown
  // numeric key extra is ignored rather than rejected.
  auto info = LoadInfo(dir / "hub.json");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(*info, (Info{"h-1", "s-2", "Home", "house", "prod", "https://api.example"}));
}

TEST(LoadInfoTest, MissingKeysStayEmptyAndNothingIsDerived) {
  TempDir dir;
  dir.Write("empty.json", "{}");
  dir.Write("beta.json", R"({"environment":"beta"})");
  EXPECT_EQ(*LoadInfo(dir / "empty.json"), Info{});
  auto beta = LoadInfo(dir / "beta.json");
  EXPECT_EQ(beta->Environment, "beta");
  // Having only environment set does not fill in the cloud URL from it, so that field stays empty.
  EXPECT_EQ(beta->CloudAPIRootURL, "");
}

TEST(LoadInfoTest, FailuresNameTheFile) {
  TempDir dir;
  dir.Write("bad.json", "{not json");
  // This is valid JSON, but hub_id holds a number instead of text, so it fails with the same
  // unmarshal prefix as the malformed file.
  dir.Write("typed.json", R"({"hub_id": 7})");
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {dir / "missing.json",
       "info loader: failed to load info file at path " + dir / "missing.json" + ": "},
      {dir / "bad.json",
       "info loader: failed to unmarshal info file at path " + dir / "bad.json" + ": "},
      {dir / "typed.json",
       "info loader: failed to unmarshal info file at path " + dir / "typed.json" + ": "},
  };
  for (const Case& c : cases) {
    auto info = LoadInfo(c.path);
    ASSERT_FALSE(info) << c.path;
    // rfind with start position 0 can only match at the beginning, so this checks that the message
    // starts with the prefix and leaves the cause after it unchecked.
    EXPECT_EQ(info.error().Message().rfind(c.prefix, 0), 0u) << info.error().Message();
  }
}

TEST(LoadInfoTest, EmptyPathMeansTheHubsFile) {
  auto info = LoadInfo("");
  // If the default file exists, the load succeeds and there is no error text to inspect, so the
  // test is skipped rather than failed.
  if (info) GTEST_SKIP() << "this machine has a hub information file";
  EXPECT_NE(info.error().Message().find("/var/lib/veltro/hub/hub.json"), std::string::npos);
}

}  // namespace
}  // namespace vlbodvar::framework::hub
