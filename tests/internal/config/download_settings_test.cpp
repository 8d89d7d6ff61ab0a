#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "internal/config/service.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace vlbodvar::internal::config {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

bool IsHttpsAddress(const std::string& text) {
  return text.rfind("https://", 0) == 0 && text.size() > 8;
}

// The shipped defaults must give a hub everything it needs to download signed packages and to
// name its cloud without any file of its own.
TEST(DownloadSettingsTest, ShippedDefaultsHoldHttpsAddressesAndTheLimits) {
  TempDir work;
  Service s(testing::SourceDir() + "/config", work / "");
  ASSERT_FALSE(s.Load());
  EXPECT_TRUE(IsHttpsAddress(s.GetPackageStorageUrl())) << s.GetPackageStorageUrl();
  EXPECT_TRUE(IsHttpsAddress(s.GetAppStoreRepoPrefix())) << s.GetAppStoreRepoPrefix();
  EXPECT_EQ(s.GetAppStoreRepoPrefix().substr(s.GetAppStoreRepoPrefix().size() - 6), "/repo/");
  EXPECT_TRUE(IsHttpsAddress(s.GetCloudApiRootUrlProd()));
  EXPECT_TRUE(IsHttpsAddress(s.GetCloudApiRootUrlBeta()));
  EXPECT_NE(s.GetCloudApiRootUrlProd(), s.GetCloudApiRootUrlBeta());
  EXPECT_EQ(s.GetDownloadConnectTimeout(), 30s);
  EXPECT_EQ(s.GetDownloadStallTimeout(), 60s);
}

TEST(DownloadSettingsTest, LimitsAreTunedAndWrittenCanonically) {
  TempDir conf;
  TempDir work;
  conf.Write("config.json", R"({"download_stall_timeout":"5s","package_storage_url":"x"})");
  Service s(conf / "", work / "");
  ASSERT_FALSE(s.Load());
  EXPECT_EQ(s.GetDownloadStallTimeout(), 5s);
  EXPECT_EQ(s.GetPackageStorageUrl(), "x");  // stored as given; the downloader checks it
  ASSERT_FALSE(s.SetDownloadConnectTimeout(90s));
  EXPECT_EQ(s.GetDownloadConnectTimeout(), 90s);
  auto saved = common::ParseJson(work.Read("config.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)["download_connect_timeout"], "1m30s");
}

}  // namespace
}  // namespace vlbodvar::internal::config
