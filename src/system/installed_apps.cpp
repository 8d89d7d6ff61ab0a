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
    // Damaged by something other than this program's writes, which replace the file whole:
    // the previous good version is the best inventory left.
    auto backup = common::ReadFile(InstalledAppsBackupPath(installed_apps_file_));
    if (!backup.ok()) return;
    records = DecodeInstalledApps(backup.value());
    if (!records.ok()) return;
    log::Warnf("Installed apps loaded from the backup file. Size = {}", records.value().size());
  }
  std::lock_guard lock(inventory_mu_);
  installed_apps_ = std::move(records.value());
  log::Debugf("Installed apps file loaded successfully.Size = {}", installed_apps_.size());
}

common::Error AppManager::SaveInstalledAppsLocked() {
  log::Debugf("Saving installed apps to file . Size = {}", installed_apps_.size());
  common::Error err = WriteInstalledAppsFile(installed_apps_file_, installed_apps_);
  if (err) log::Error("Can't save installed apps object into file. Err:" + err.Message());
  return err;
}

std::vector<InstalledAppRecord> AppManager::InstalledApps() const {
  std::lock_guard lock(inventory_mu_);
  return installed_apps_;
}

}  // namespace vlbodvar::system
