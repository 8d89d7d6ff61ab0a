#pragma once

// The service container: each component is built once, on first use, with the collaborators
// it needs from the other getters, and the same instance is handed to every user.

#include <memory>
#include <string>
#include <vector>

#include "bus/transport/mqtt_transport.h"
#include "cmd/updater_links.h"
#include "command/executor.h"
#include "common/clock.h"
#include "common/result.h"
#include "framework/discovery/resource.h"
#include "framework/event/event.h"
#include "framework/root/app.h"
#include "framework/router/router.h"
#include "framework/task/task.h"
#include "handler/local_api_control.h"
#include "handler/zent_cmd_handler.h"
#include "internal/config/service.h"
#include "internal/hubmanager/backup_restore.h"
#include "internal/hubmanager/cloud_startup.h"
#include "internal/hubmanager/hub_manager.h"
#include "internal/installer/installer.h"
#include "internal/locker/locker.h"
#include "internal/registry/registry.h"
#include "internal/scheduler/scheduler.h"
#include "internal/system/system.h"
#include "internal/timezone/skadi_client.h"
#include "internal/timezone/timezone.h"
#include "internal/updater/updater.h"
#include "packages/package_tools.h"
#include "system/app_manager.h"
#include "system/power_control.h"
#include "system/signed_package.h"
#include "system/system_report.h"

namespace vlbodvar::cmd {

using internal::config::Config;

// The program's command, response and update-registry topics, in subscription order.
inline constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
inline constexpr const char* kResponseTopic = "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:1";
inline constexpr const char* kRegistryTopic =
    "pt:j1/mt:evt/rt:cloud/rn:backend-service/ad:hub-update-registry";

// The program's identity as discovery reports it.
framework::discovery::Resource GetDiscoveryResource();

class Container {
 public:
  Container(std::string configuration_directory, std::string working_directory);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // The program's one clock; every component built here that waits or stamps time uses it.
  common::ClockPtr getClock();
  // Built, not loaded: the entry point loads it and decides what a failure means.
  internal::config::Service& getConfigService();
  std::shared_ptr<bus::transport::MqttTransport> getMQTT(const Config& config);
  std::shared_ptr<framework::event::Manager> getEventManager();
  // A failure to load its state is fatal: "failed to initiate registry".
  std::shared_ptr<internal::registry::Registry> getRegistry(const Config& config);
  internal::locker::Locker& getLocker();
  command::Executor& getExecutor();
  // The one gate to the package tools: the app manager and the updater take turns through it.
  packages::PackageTools& getPackageTools();
  system::AppManager& getAppManager();
  // The system and activity reports; the WAN part asks the modem apps over the transport.
  system::SystemReporter& getSystemReporter(const Config& config);
  // Opens and closes the broker's local-network listener ("local_api_default_password").
  handler::LocalApiControl& getLocalApiControl(const Config& config);
  system::PowerControl& getPowerControl();
  // Backup and restore through the backup tool, with the hub manager's token and site.
  internal::hubmanager::BackupRestore& getBackupRestore(const Config& config);
  // Signed packages from the app store and the package storage the settings name; the same
  // installer serves the updater (getInstaller).
  system::SignedInstaller& getSignedInstaller();
  std::shared_ptr<handler::ZentCmdHandler> getZentCmdHandler(const Config& config);

  // The package-system operations that the updater and signed installs share.
  std::shared_ptr<internal::system::System> getSystem();
  // The update scheduler and the signed-package installer.
  internal::scheduler::SchedulerPtr getScheduler(const Config& config);
  internal::installer::InstallerPtr getInstaller(const Config& config);
  // A failure to load its state is fatal: "failed to initiate updater".
  std::shared_ptr<internal::updater::Updater> getUpdater(const Config& config);
  // The hub manager's cloud half: token, relay diagnostics, hub file.
  std::shared_ptr<internal::hubmanager::HubManager> getHubManager(const Config& config);
  // Rewrites the hub file in the background once built; loads the cloud token at start.
  std::shared_ptr<internal::hubmanager::CloudStartup> getCloudStartup(const Config& config);

  // Fresh on every call.
  // The site service's dial options; the token is asked of the hub manager at every call.
  internal::timezone::DialOptions getDialOpts(const Config& config);
  std::shared_ptr<internal::timezone::Timezone> getChecker(const Config& config);
  std::vector<framework::router::Routing> newRouting(const Config& config);
  std::vector<framework::task::Task> newTasks(const Config& config);

 private:
  const std::string configuration_directory_;
  const std::string working_directory_;
  common::ClockPtr clock_;
  std::unique_ptr<internal::config::Service> config_service_;
  std::shared_ptr<bus::transport::MqttTransport> mqtt_;
  std::shared_ptr<framework::event::Manager> event_manager_;
  std::shared_ptr<internal::registry::Registry> registry_;
  // Shared: routes that need the operation lock hold it too.
  std::shared_ptr<internal::locker::Locker> locker_;
  std::unique_ptr<command::Executor> executor_;
  std::unique_ptr<packages::PackageTools> package_tools_;
  std::unique_ptr<system::AppManager> app_manager_;
  // What the system reporter reads with; built with it.
  struct ReportSources;
  std::unique_ptr<ReportSources> report_sources_;
  std::unique_ptr<system::SystemReporter> system_reporter_;
  // Holds the operation lock while its task runs, so it goes before the locker does.
  std::unique_ptr<handler::LocalApiControl> local_api_control_;
  std::unique_ptr<system::PowerControl> power_control_;
  std::unique_ptr<internal::hubmanager::BackupRestore> backup_restore_;
  // The command's and the updater's signed installs.
  std::shared_ptr<system::SignedPackageInstaller> signed_installer_;
  std::shared_ptr<handler::ZentCmdHandler> zent_cmd_handler_;
  std::shared_ptr<internal::system::System> system_;
  internal::scheduler::SchedulerPtr scheduler_;
  std::shared_ptr<internal::updater::Updater> updater_;
  std::unique_ptr<UpdaterLinks> updater_links_;
  std::shared_ptr<internal::hubmanager::HubManager> hub_manager_;
  std::shared_ptr<internal::hubmanager::CloudStartup> cloud_startup_;
};

// Assembles the application from the container; fails only when the runtime's builder rejects
// its inputs.
common::Result<std::shared_ptr<framework::root::App>> Build(Container& container,
                                                            const Config& config);

}  // namespace vlbodvar::cmd
