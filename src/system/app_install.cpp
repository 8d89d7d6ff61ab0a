// Installing and uninstalling app packages.
#include "common/time_format.h"
#include "log/logger.h"
#include "system/app_manager.h"

namespace vlbodvar::system {
namespace {

constexpr const char* kSelfUpgrade = "/usr/share/veltro/vlbodvar/self-upgrade";
// A locally built package of the program itself: the archive does not carry it.
constexpr const char* kLocalBuild = "vlbodvar-local";

}  // namespace

common::Error AppManager::InstallApp(const common::PackageName& name, const std::string& version) {
  log::Logf(log::Level::kInfo, "<appman> Installing app {} version {}", name.str(), version);

  bool is_new = true;
  for (const auto& package : GetInstalledApps()) {
    if (package.Package == name.str()) {
      is_new = false;
      break;
    }
  }
  if (is_new) log::Debug("It's new app . installing ");

  if (name.str() == "vlbodvar") {
    log::Info("Installing vlbodvar ");
    // The script replaces and restarts this program, so nothing waits for it and its output
    // goes to a log file: a pipe's reader would be the program being replaced.
    if (common::Error err = tools_.StartDetached("sudo", {kSelfUpgrade}, self_upgrade_log_)) {
      log::Error("<appman> self-upgrade could not be started", {{"error", err}});
    }
    return {};
  }
  if (name.str() == kLocalBuild) {
    log::Warn("<appman> vlbodvar-local is a local build and is not installed from the archive");
    return common::Error("vlbodvar-local cannot be installed from the package archive");
  }

  const std::string target = version.empty() ? name.str() : name.str() + "=" + version;
  // Through the root wrapper that installs only an existing package of exactly this name.
  command::Output result =
      tools_.Run("sudo", {"/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", target});
  if (result.error) {
    log::Error("App-get install failed with error .Err :" + result.error.Message());
    return result.error;
  }
  log::Debug("App install output:" + result.output);

  if (is_new) {
    std::lock_guard lock(inventory_mu_);
    installed_apps_.push_back(InstalledAppRecord{name.str(), version, "", "",
                                                 common::FormatRfc3339Local(clock_->Now()), ""});
    // A failed save leaves the inventory right in memory; the next change writes it again.
    SaveInstalledAppsLocked();
  }
  return {};
}

common::Error AppManager::UninstallApp(const common::PackageName& name,
                                       const std::string& /*version*/) {
  if (!IsUnsafeOperationAllowed(name)) return common::Error("unsafe operation is not allowed");

  // Through the root wrapper that never purges a package the system cannot do without.
  command::Output result =
      tools_.Run("sudo", {"/usr/share/veltro/vlbodvar/vl-dpkg", "-P", name});
  if (result.error) {
    log::Error("dpkg uninstall failed with error .Err :" + result.error.Message());
    return result.error;
  }

  std::lock_guard lock(inventory_mu_);
  for (auto it = installed_apps_.begin(); it != installed_apps_.end(); ++it) {
    if (it->AppName == name.str()) {
      installed_apps_.erase(it);
      break;
    }
  }
  log::Debugf("UninstallApp saving . Size = {}", installed_apps_.size());
  SaveInstalledAppsLocked();
  log::Debug("App uninstall output:" + result.output);
  return {};
}

}  // namespace vlbodvar::system
