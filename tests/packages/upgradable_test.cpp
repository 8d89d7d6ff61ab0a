/*
 * Checks that GetUpgradablePackages runs "/usr/bin/apt list --upgradable" itself, without sudo,
 * through PackageTools. It maps each "name/suite new-version arch [upgradable from: old]" line to
 * name and new version, skipping the "Listing..." header. When the run fails, the run's error is
 * returned even though the output still contains a line that could be parsed.
 */
#include "packages/upgradable.h"

#include <gtest/gtest.h>

#include "support/fake_executor.h"

namespace vlbodvar::packages {
namespace {

TEST(GetUpgradablePackages, RunsAptListDirectly) {
  testing::FakeExecutor executor;
  PackageTools tools(executor);
  executor.Expect("/usr/bin/apt", "Listing...\npkg/unknown 2.0 armhf [upgradable from: 1.0]\n");
  auto versions = GetUpgradablePackages(tools);
  ASSERT_TRUE(versions.ok()) << versions.error().Message();
  EXPECT_EQ(*versions, (std::map<std::string, std::string>{{"pkg", "2.0"}}));
  EXPECT_EQ(executor.Calls(),
            (std::vector<testing::FakeExecutor::Call>{{"/usr/bin/apt", "list", "--upgradable"}}));
}

TEST(GetUpgradablePackages, ReturnsTheRunError) {
  testing::FakeExecutor executor;
  PackageTools tools(executor);
  common::Error failure("exit status 100");
  executor.Expect("/usr/bin/apt", "pkg/unknown 2.0 armhf [upgradable from: 1.0]\nE: broken\n",
                  failure);
  auto versions = GetUpgradablePackages(tools);
  ASSERT_FALSE(versions.ok());
  EXPECT_EQ(versions.error(), failure);
}

}  // namespace
}  // namespace vlbodvar::packages
