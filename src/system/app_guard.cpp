// The lists that guard changes: the blacklist and the test for operations that could break the
// hub (disable, uninstall).
#include <algorithm>
#include <array>
#include <string_view>

#include "system/app_manager.h"

namespace vlbodvar::system {
namespace {

constexpr std::array<std::string_view, 11> kUnitSuffixes = {
    ".service", ".socket", ".timer", ".target", ".mount", ".automount",
    ".swap",    ".path",   ".slice", ".scope",  ".device"};

// The name a unit name stands for: "ssh.service" and "ssh@1.service" stand for "ssh".
std::string_view UnitBase(std::string_view name) {
  for (std::string_view suffix : kUnitSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  return name.substr(0, name.find('@'));
}

}  // namespace

bool AppManager::IsBlacklisted(const std::string& name) const {
  const std::string_view base = UnitBase(name);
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
