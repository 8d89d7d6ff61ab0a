#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command/executor.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/package_name.h"
#include "dpkg/packages.h"
#include "packages/package_tools.h"
#include "system/background_tasks.h"
#include "system/hardware.h"
#include "system/installed_apps_file.h"

namespace vlbodvar::system {

// What the app manager asks of the updater.
class InstalledPackageQuery {
 public:
  virtual ~InstalledPackageQuery() = default;
  // Whether the updater installed and tracks this package.
  virtual bool IsInstalled(const std::string& name) = 0;
};

// Service states reported by GetAppState.
inline constexpr const char* kAppStateActive = "active";
inline constexpr const char* kAppStateInactive = "inactive";
inline constexpr const char* kAppStateNotFound = "not-found";

struct AppManagerOptions {
  // The inventory of apps installed by the manager, relative to the working directory.
  std::string installed_apps_file = "installed_apps.json";
  // The package database.
  std::string dpkg_status_file = "/var/lib/dpkg/status";
  // Where the self-upgrade writes its output, relative to the working directory.
  std::string self_upgrade_log = "self-upgrade.log";
  // Time source for installation times; the system clock when null.
  common::ClockPtr clock;
  // Where the "influxdb" checkup expects the database to listen.
  std::string influxdb_host = "::";
  uint16_t influxdb_port = 8086;
};

// Result words of the maintenance routines.
inline constexpr const char* kRoutineSuccess = "success";
inline constexpr const char* kRoutineFailed = "failed";
inline constexpr const char* kRoutineNotSupported = "not supported";

// Controls the hub's app services and packages. Every program is run with an argument list,
// privileged ones through sudo: the package tools through the one PackageTools the updater
// shares, the rest through the executor.
//
// Every operation that hands a name to a tool takes a checked common::PackageName, so no text from
// the bus reaches systemctl, svc, apt-get or dpkg as an option, a path, a glob or a unit.
class AppManager {
 public:
  // `updater` may be null: the updater's installations then do not allow unsafe operations.
  AppManager(command::Executor& executor, packages::PackageTools& tools,
             InstalledPackageQuery* updater, AppManagerOptions options = {});
  // Waits for background cache rebuilds and archive refreshes.
  ~AppManager();
  AppManager(const AppManager&) = delete;
  AppManager& operator=(const AppManager&) = delete;

  // Service control: systemctl for most apps, the supervisor's svc for a fixed few.
  common::Error StartApp(const common::PackageName& name);
  common::Error StopApp(const common::PackageName& name);
  common::Error RestartApp(const common::PackageName& name);
  common::Error EnableApp(const common::PackageName& name);
  common::Error DisableApp(const common::PackageName& name);
  // "active", "inactive" or "not-found"; never fails.
  std::string GetAppState(const common::PackageName& name);
  bool IsAppActive(const common::PackageName& name);

  // Packages.
  common::Error InstallApp(const common::PackageName& name, const std::string& version);
  common::Error UninstallApp(const common::PackageName& name, const std::string& version);
  // The cached system and maker's packages; a filled cache is refreshed in the background.
  std::vector<dpkg::Package> GetInstalledApps();
  std::vector<dpkg::Package> ReloadInstalledAppsCache();
  std::optional<dpkg::Package> GetAppPackageInfo(const std::string& name);
  // Starts "apt-get update" in the background (unless one runs) and returns at once.
  common::Error CheckForUpdates();

  // Maintenance routines (maintenance.cpp). Each gives kRoutineSuccess, kRoutineFailed or
  // kRoutineNotSupported and never fails as a call.
  std::string RunCheckup(const std::string& name);
  std::string RunFixup(const std::string& name);
  // Runs the maker's archive switch script with the archive name as its one argument.
  common::Error SwitchArchive(const std::string& archive);
  // The radio adapter apps in use on this hub, in report order.
  std::vector<std::string> GetActiveAdapters(const HardwareProbe& radios);

  // A copy of the inventory of apps installed by this manager.
  std::vector<InstalledAppRecord> InstalledApps() const;

  // Waits for the background work started so far (cache rebuilds, archive refreshes).
  void WaitForBackgroundWork() { background_.Wait(); }

 private:
  // Also true for the unit form of a blacklisted name ("ssh.service" when "ssh" is listed) and
  // for every alias of a blacklisted unit ("sshd" when "ssh" is listed).
  bool IsBlacklisted(const std::string& name) const;
  // The Id of the unit systemd loads for `name` ("ssh.service" for "sshd"); empty when
  // systemctl cannot tell.
  std::string UnitId(const std::string& name) const;
  bool IsUnsafeOperationAllowed(const std::string& name);
  common::Error DisableTrellan();
  // Runs "sudo" with `arguments`, logging a failure as `failure_log` + error and a success's
  // output (when `success_log` is not empty) as `success_log` + output.
  common::Error RunLogged(const std::vector<std::string>& arguments, const std::string& failure_log,
                          const std::string& success_log);
  const std::string* SupervisedDirectory(const std::string& name) const;

  void LoadInstalledApps();
  common::Error SaveInstalledAppsLocked();

  command::Executor& executor_;
  packages::PackageTools& tools_;
  InstalledPackageQuery* updater_;
  const std::map<std::string, std::string> svc_cmd_map_;
  const std::vector<std::string> whitelisted_apps_;
  const std::vector<std::string> blacklisted_apps_;
  const std::string installed_apps_file_;
  const std::string self_upgrade_log_;
  const std::string dpkg_status_file_;
  const common::ClockPtr clock_;
  const std::string influxdb_host_;
  const uint16_t influxdb_port_;

  mutable std::mutex inventory_mu_;
  std::vector<InstalledAppRecord> installed_apps_;

  std::atomic<bool> is_check_for_updates_running_{false};
  std::atomic<bool> is_app_cache_reloading_{false};
  mutable std::mutex cache_mu_;
  std::vector<dpkg::Package> installed_apps_cache_;

  BackgroundTasks background_;
};

// Whether a package is one of the maker's userspace packages (false for none).
bool IsUserspaceVLPackage(const dpkg::Package* package);

// The system packages kept in the installed-apps cache whenever the database lists them.
const std::vector<std::string>& SystemPackages();

std::unique_ptr<AppManager> NewAppManager(command::Executor& executor,
                                          packages::PackageTools& tools,
                                          InstalledPackageQuery* updater,
                                          AppManagerOptions options = {});

}  // namespace vlbodvar::system
