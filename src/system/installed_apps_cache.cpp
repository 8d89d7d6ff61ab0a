// The filtered copy of the package database: system packages and the maker's packages, each
// with the version it could be upgraded to.
#include <algorithm>

#include "common/text.h"
#include "log/logger.h"
#include "packages/upgradable.h"
#include "system/app_manager.h"

namespace vlbodvar::system {
namespace {

// Clears the flag on every way out of a rebuild.
class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~FlagGuard() { flag_ = false; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

// These are exact names, compared whole against each dpkg entry's package name, not as prefixes.
const std::vector<std::string>& SystemPackages() {
  static const std::vector<std::string> packages{
      "portvane",  "mosquitto",  "zipgateway", "morvex",
      "sky-relay", "calm-heron", "tolvan",     "zentui",
      "tolvzent",  "bdxflow",    "loudmoth",   "vltunnel",
      "vlbodvar",  "influxdb",   "hemnor",     "oracle-java8-jre-compact1"};
  return packages;
}

// Substring test over the homepage, maintainer and description fields; a null pointer is treated
// as not matching.
bool IsUserspaceVLPackage(const dpkg::Package* package) {
  if (package == nullptr) return false;
  return common::Contains(package->Homepage, "veltro") ||
         common::Contains(package->Maintainer, "veltro") ||
         common::Contains(package->Description, "veltro") ||
         common::Contains(package->Description, "brondex");
}

std::vector<dpkg::Package> AppManager::ReloadInstalledAppsCache() {
  bool expected = false;
  // Only one rebuild runs at a time: a caller that loses the exchange gets a copy of the current
  // cache at once, which may be stale or empty, instead of waiting.
  if (!is_app_cache_reloading_.compare_exchange_strong(expected, true)) {
    std::lock_guard lock(cache_mu_);
    return installed_apps_cache_;
  }
  // It is created only after the flag is won, so only the winning caller clears it, on every
  // return below, including the early error return.
  FlagGuard reloading(is_app_cache_reloading_);

  auto packages = dpkg::ReadPackagesFromFile(dpkg_status_file_);
  if (!packages.ok()) {
    log::Logf(log::Level::kError, "Error: {}\n", packages.error().Message());
    // A failed read of the status file returns an empty list and leaves the old cache untouched.
    return {};
  }
  auto upgradable = packages::GetUpgradablePackages(tools_);
  // A failed upgrade lookup is only logged; packages are still kept, just without AvailableVersion
  // set.
  if (!upgradable.ok()) {
    log::Logf(log::Level::kError, "Upgrade lookup returned error: {}\n",
              upgradable.error().Message());
  }

  const auto& system_packages = SystemPackages();
  std::vector<dpkg::Package> kept;
  for (auto& package : packages.value()) {
    const bool is_system = std::find(system_packages.begin(), system_packages.end(),
                                     package.Package) != system_packages.end();
    if (!is_system && !IsUserspaceVLPackage(&package)) continue;
    if (upgradable.ok()) {
      auto it = upgradable.value().find(package.Package);
      if (it != upgradable.value().end()) package.AvailableVersion = it->second;
    }
    kept.push_back(std::move(package));
  }
  // The cache is replaced whole under the lock, so readers see either the old list or the new one.
  std::lock_guard lock(cache_mu_);
  installed_apps_cache_ = kept;
  return kept;
}

std::vector<dpkg::Package> AppManager::GetInstalledApps() {
  std::vector<dpkg::Package> current;
  {
    std::lock_guard lock(cache_mu_);
    current = installed_apps_cache_;
  }
  // An empty cache is rebuilt on this thread, and a failed rebuild stores nothing, so the next
  // call with an empty cache tries again.
  if (current.empty()) return ReloadInstalledAppsCache();
  // A rebuild that is already running would return at once; no need for another thread.
  if (!is_app_cache_reloading_) {
    // Without a thread the cache is refreshed on a later call.
    if (common::Error err = background_.Start([this] { ReloadInstalledAppsCache(); })) {
      log::Error("<appman> " + err.Message());
    }
  }
  // The caller gets the copy taken before the refresh; the background result shows only on later
  // calls.
  return current;
}

// Looks only in the cache and never starts a reload, so this returns nullopt until a rebuild has
// stored the package.
std::optional<dpkg::Package> AppManager::GetAppPackageInfo(const std::string& name) {
  std::lock_guard lock(cache_mu_);
  for (const auto& package : installed_apps_cache_) {
    if (package.Package == name) return package;
  }
  return std::nullopt;
}

}  // namespace vlbodvar::system
