// The inventory of apps that the manager installed itself, kept in its own file.
#include "common/files.h"
#include "log/logger.h"
#include "system/app_manager.h"

namespace vlbodvar::system {

void AppManager::LoadInstalledApps() {
  auto text = common::ReadFile(installed_apps_file_);
  if (!text.ok()) {
    log::Info("Installed app file doesn't exist.");
    return;
  }
  auto records = DecodeInstalledApps(text.value());
  if (!records.ok()) {
    log::Error("Installed app file exists but has invalid content", {{"error", records.error()}});
    return;
  }
  std::lock_guard lock(inventory_mu_);
  installed_apps_ = std::move(records.value());
  log::Debugf("Installed apps file loaded successfully.Size = {}", installed_apps_.size());
}

common::Error AppManager::SaveInstalledAppsLocked() {
  log::Debugf("Saving installed apps to file . Size = {}", installed_apps_.size());
  common::Error err =
      common::WriteFileSynced(installed_apps_file_, EncodeInstalledApps(installed_apps_), 0644);
  if (err) log::Error("Can't save installed apps object into file. Err:" + err.Message());
  return err;
}

std::vector<InstalledAppRecord> AppManager::InstalledApps() const {
  std::lock_guard lock(inventory_mu_);
  return installed_apps_;
}

}  // namespace vlbodvar::system
