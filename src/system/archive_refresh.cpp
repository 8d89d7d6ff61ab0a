// Refreshing the package archive's index in the background.
#include "log/logger.h"
#include "system/app_manager.h"

namespace vlbodvar::system {

common::Error AppManager::CheckForUpdates() {
  bool expected = false;
  // Only one refresh runs at a time: a call made while one runs returns success without starting
  // another.
  if (!is_check_for_updates_running_.compare_exchange_strong(expected, true)) return {};
  common::Error started = background_.Start([this] {
    command::Output result = tools_.Run("sudo", {"apt-get", "update"});
    if (result.error) {
      log::Error("App-get update failed with error .Err :" + result.error.Message());
    } else {
      log::Debug("App update output:" + result.output);
      // The cache is rebuilt only after a successful update.
      ReloadInstalledAppsCache();
    }
    is_check_for_updates_running_ = false;
  });
  if (started) {
    log::Error("App-get update failed with error .Err :" + started.Message());
    // A job that never started cannot clear the flag, so it is cleared here.
    is_check_for_updates_running_ = false;
  }
  return started;
}

}  // namespace vlbodvar::system
