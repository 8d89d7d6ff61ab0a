// The lists that guard changes: the blacklist and the test for operations that could break the
// hub (disable, uninstall).
#include <algorithm>
#include <string_view>

#include "common/package_name.h"
#include "common/text.h"
#include "log/logger.h"
#include "system/app_manager.h"

namespace vlbodvar::system {

std::string AppManager::UnitId(const std::string& name) const {
  // Asked without sudo: reading a unit's properties needs no rights. The "--" keeps any name
  // a name.
  command::Output shown =
      executor_.Run("/bin/systemctl", {"show", "-p", "Id", "--value", "--", name});
  if (shown.error) {
    log::Warn("the unit of an app could not be looked up; its name alone is checked",
              {{"error", shown.error}});
    return {};
  }
  std::string_view id = shown.output;
  id = id.substr(0, id.find('\n'));
  return std::string(common::TrimSpace(id));
}

bool AppManager::IsBlacklisted(const std::string& name) const {
  // A unit answers to its aliases too (ssh.service is also sshd.service): the unit's own Id
  // decides, beside the name as given.
  const std::string id = UnitId(name);
  const std::string_view base = common::UnitBaseName(name);
  const std::string_view id_base = common::UnitBaseName(id);
  return std::any_of(blacklisted_apps_.begin(), blacklisted_apps_.end(),
                     [&](const std::string& entry) {
                       return entry == name || entry == base || (!id.empty() && entry == id_base);
                     });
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
