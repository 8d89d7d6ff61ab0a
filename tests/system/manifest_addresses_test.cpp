/*
 * Checks how MakeAddresses turns a manifest's package path, the package storage base and the
 * app-store prefix into a package download address and a signature address. The first test traces
 * the joining rules case by case. The second checks that both settings must be HTTPS addresses,
 * and that the error names the setting at fault and quotes its value.
 */
#include "system/manifest_addresses.h"

#include <gtest/gtest.h>

namespace vlbodvar::system {
namespace {

constexpr const char* kBase = "https://packages.example.test";
constexpr const char* kPrefix = "https://store.example.test/repo/";

struct AddressCase {
  const char* what;
  std::string path;
  std::string base;
  std::string package;
};

TEST(AddressesTest, ManifestPathsBecomeDownloadAddresses) {
  // From the cases: a path starting with the prefix is used as is, even with an empty base. Any
  // other path, including another https address, is joined to the base with one slash after
  // dropping the base's trailing slash and at most one leading slash of the path. So "//a.deb"
  // keeps one of its slashes.
  const std::vector<AddressCase> cases = {
      {"relative path", "pool/a/alpha_1.2_armhf.deb", kBase,
       "https://packages.example.test/pool/a/alpha_1.2_armhf.deb"},
      {"one leading slash dropped", "/pool/a/alpha_1.2_armhf.deb", kBase,
       "https://packages.example.test/pool/a/alpha_1.2_armhf.deb"},
      {"base with a trailing slash", "pool/a.deb", "https://packages.example.test/",
       "https://packages.example.test/pool/a.deb"},
      {"only one leading slash dropped", "//a.deb", kBase, "https://packages.example.test//a.deb"},
      {"app-store address unchanged", "https://store.example.test/repo/b/beta_2.0_armhf.deb", kBase,
       "https://store.example.test/repo/b/beta_2.0_armhf.deb"},
      {"app-store address needs no base", "https://store.example.test/repo/c.deb", "",
       "https://store.example.test/repo/c.deb"},
      {"another https address is a storage path", "https://elsewhere.test/x.deb", kBase,
       "https://packages.example.test/https://elsewhere.test/x.deb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto addresses = MakeAddresses(c.path, c.base, kPrefix);
    ASSERT_TRUE(addresses.ok()) << addresses.error().Message();
    EXPECT_EQ(addresses->package, c.package);
    // In every case the signature sits beside the package, at the package address plus ".sig".
    EXPECT_EQ(addresses->signature, c.package + ".sig");
  }
}

TEST(AddressesTest, SettingsThatAreNoHttpsAddressesAreRefused) {
  struct Case {
    std::string base;
    std::string prefix;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", kPrefix, R"(installer: setting "package_storage_url" must be an HTTPS address, got "")"},
      {"http://packages.example.test", kPrefix,
       R"(installer: setting "package_storage_url" must be an HTTPS address, got "http://packages.example.test")"},
      {"packages.example.test", kPrefix,
       R"(installer: setting "package_storage_url" must be an HTTPS address, got "packages.example.test")"},
      {kBase, "", R"(installer: setting "app_store_repo_prefix" must be an HTTPS address, got "")"},
      {kBase, "ftp://store.example.test/repo/",
       R"(installer: setting "app_store_repo_prefix" must be an HTTPS address, got "ftp://store.example.test/repo/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.prefix);
    auto addresses = MakeAddresses("pool/a.deb", c.base, c.prefix);
    ASSERT_FALSE(addresses.ok());
    EXPECT_EQ(addresses.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace vlbodvar::system
