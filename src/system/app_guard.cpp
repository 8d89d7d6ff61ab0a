// The lists that guard changes: the blacklist and the test for operations that could break the
// hub (disable, uninstall).
#include <algorithm>
#include <string_view>

#include "common/package_name.h"
#include "system/app_manager.h"

namespace vlbodvar::system {
namespace {}  // namespace

bool AppManager::IsBlacklisted(const std::string& name) const {
  const std::string_view base = common::UnitBaseName(name);
  return std::any_of(blacklisted_apps_.begin(), blacklisted_apps_.end(),
                     [&](const std::string& entry) { return entry == name || entry == base; });
}

bool AppManager::IsUnsafeOperationAllowed(const std::string& name) {
  {
    std::lock_guard lock(inventory_mu_);
    for (const auto& record : installed_apps_) {
      if (record.AppName == name) return true;
    }
  }
  if (std::find(whitelisted_apps_.begin(), whitelisted_apps_.end(), name) !=
      whitelisted_apps_.end()) {
    return true;
  }
  for (const auto& package : GetInstalledApps()) {
    if (package.Package == name && IsUserspaceVLPackage(&package)) return true;
  }
  return updater_ != nullptr && updater_->IsInstalled(name);
}

}  // namespace vlbodvar::system
