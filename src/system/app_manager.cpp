/*
 * Builds the AppManager from fixed service directories, the whitelist and the blacklist, plus the
 * options' paths, clock and database address. The installed-app inventory is loaded during
 * construction, and the destructor joins background work before any member is destroyed.
 */
#include "system/app_manager.h"

#include <utility>

namespace vlbodvar::system {

AppManager::AppManager(command::Executor& executor, packages::PackageTools& tools,
                       InstalledPackageQuery* updater, AppManagerOptions options)
    : executor_(executor),
      tools_(tools),
      updater_(updater),
      svc_cmd_map_{{"quarnel", "/etc/service/quarnel"},
                   {"zipgateway", "/etc/service/zipgateway"},
                   {"tolvan", "/etc/service/tolvan"},
                   {"morvex", "/etc/service/trellan"}},
      whitelisted_apps_{"portvane", "zentui", "bdxflow", "zipgateway", "quarnel", "hemnor"},
      blacklisted_apps_{"vl-iptables-rules", "ssh"},
      installed_apps_file_(std::move(options.installed_apps_file)),
      self_upgrade_log_(std::move(options.self_upgrade_log)),
      dpkg_status_file_(std::move(options.dpkg_status_file)),
      clock_(common::OrSystemClock(std::move(options.clock))),
      influxdb_host_(std::move(options.influxdb_host)),
      influxdb_port_(options.influxdb_port) {
  // This runs after every member initializer, because loading reads installed_apps_file_ and fills
  // installed_apps_.
  LoadInstalledApps();
}

AppManager::~AppManager() {
  // The jobs capture this, so they are joined here in the body, before the members they use go
  // away.
  background_.Wait();
}

std::unique_ptr<AppManager> NewAppManager(command::Executor& executor,
                                          packages::PackageTools& tools,
                                          InstalledPackageQuery* updater,
                                          AppManagerOptions options) {
  return std::make_unique<AppManager>(executor, tools, updater, std::move(options));
}

}  // namespace vlbodvar::system
