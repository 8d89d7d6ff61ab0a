/*
 * Builds each of the program's components lazily on its first getter call, caches it in a member,
 * and hands the same instance to every later caller. Getters call one another so that a
 * component's collaborators exist before it does. Build then passes the transport, clock,
 * discovery identity, topics, routes, tasks and services to the runtime's app builder. The Config
 * passed to the first getter that builds a component is the one that component keeps. Settings
 * must be loaded before any getter reads the model, and the container must outlive its components,
 * since some of them capture references into it.
 */
#include "cmd/container.h"

#include "cmd/service_manager_link.h"
#include "framework/notification/notification.h"
#include "internal/routing/routing.h"
#include "internal/scheduler/hub.h"
#include "internal/scheduler/hub_scheduler.h"
#include "internal/system/vessa.h"
#include "internal/timezone/skadi_helper_client.h"
#include "internal/timezone/timezone_task.h"
#include "internal/updater/publisher.h"
#include "internal/updater/tasks.h"
#include "log/logger.h"
#include "system/clients/mikrotik_client.h"
#include "system/clients/red_lynx_client.h"
#include "system/clients/requester.h"

namespace vlbodvar::cmd {

// Returns a fresh descriptor on each call, and reports the instance as not configurable.
framework::discovery::Resource GetDiscoveryResource() {
  framework::discovery::Resource resource;
  resource.ResourceName = "vlbodvar";
  resource.ResourceType = "app";
  resource.ResourceFullName = "VL Bodvar";
  resource.Author = "support@veltro.io";
  resource.Version = "1";
  resource.InstanceID = "1";
  resource.IsInstanceConfigurable = false;
  return resource;
}

struct Container::ReportSources {
  // Members are initialised in declaration order, not the order written here. The requester must
  // stay declared before the two clients that take it, and both clients before wan; reordering the
  // fields would hand unconstructed objects to their users.
  ReportSources(bus::transport::TransportPtr transport, command::Executor& executor,
                system::AppManager& appman)
      : requester(std::move(transport)),
        red_lynx(requester),
        mikrotik(requester),
        emmc(executor),
        wan(
            [&appman] {
              // The lambda captures the app manager by reference and reads the installed list each
              // time it is invoked, so the app manager must outlive wan. app_manager_ is declared
              // before report_sources_, so it is destroyed after it.
              std::vector<std::string> names;
              for (const auto& package : appman.GetInstalledApps())
                names.push_back(package.Package);
              return names;
            },
            red_lynx, mikrotik) {}

  system::clients::SyncClientRequester requester;
  system::clients::RedLynxClient red_lynx;
  system::clients::MikrotikClient mikrotik;
  system::OsStats os;
  system::EmmcWearReader emmc;
  system::HardwareProbe hardware;
  system::WanConnectionBuilder wan;
};

Container::Container(std::string configuration_directory, std::string working_directory)
    : configuration_directory_(std::move(configuration_directory)),
      working_directory_(std::move(working_directory)) {}

// Defined here rather than in the header because ReportSources is complete only in this file, and
// std::unique_ptr needs the complete type where it is destroyed.
Container::~Container() = default;

common::ClockPtr Container::getClock() {
  if (!clock_) clock_ = std::make_shared<common::SystemClock>();
  return clock_;
}

internal::config::Service& Container::getConfigService() {
  if (!config_service_) {
    config_service_ =
        std::make_unique<internal::config::Service>(configuration_directory_, working_directory_);
  }
  return *config_service_;
}

// Only the first call's settings count: a later call with a different broker URI still gets the
// cached transport from the first call. The session is clean, and both subscriptions and publishes
// use QoS 1.
std::shared_ptr<bus::transport::MqttTransport> Container::getMQTT(const Config& config) {
  if (!mqtt_) {
    mqtt_ = std::make_shared<bus::transport::MqttTransport>(
        config.MQTTServerURI, config.MQTTClientIDPrefix, config.MQTTUsername, config.MQTTPassword,
        /*clean_session=*/true, /*sub_qos=*/1, /*pub_qos=*/1);
    mqtt_->SetDefaultSource("vlbodvar");
    mqtt_->SetClock(getClock());
  }
  return mqtt_;
}

std::shared_ptr<framework::event::Manager> Container::getEventManager() {
  if (!event_manager_) event_manager_ = framework::event::NewManager(getClock());
  return event_manager_;
}

std::shared_ptr<internal::registry::Registry> Container::getRegistry(const Config& config) {
  if (!registry_) {
    auto registry = internal::registry::NewRegistry(
        getEventManager(), getMQTT(config), getConfigService(), working_directory_, getClock());
    // log::Fatal ends the process, so the dereference on the next line is reached only with a
    // registry.
    if (!registry) log::Fatal("failed to initiate registry", {{"error", registry.error()}});
    registry_ = *registry;
  }
  return registry_;
}

internal::locker::Locker& Container::getLocker() {
  if (!locker_) locker_ = internal::locker::NewLocker();
  return *locker_;
}

command::Executor& Container::getExecutor() {
  if (!executor_) executor_ = std::make_unique<command::ProcessExecutor>(getClock());
  return *executor_;
}

packages::PackageTools& Container::getPackageTools() {
  if (!package_tools_) package_tools_ = std::make_unique<packages::PackageTools>(getExecutor());
  return *package_tools_;
}

system::AppManager& Container::getAppManager() {
  if (!app_manager_) {
    system::AppManagerOptions options;
    options.installed_apps_file = working_directory_ + "/installed_apps.json";
    options.clock = getClock();
    // Called for its side effect: building the updater also builds updater_links_, which the app
    // manager takes below. It dereferences the settings model, so the settings must already be
    // loaded. If getUpdater returns early, updater_links_ stays null and null is what is passed.
    getUpdater(*getConfigService().Model());
    app_manager_ =
        system::NewAppManager(getExecutor(), getPackageTools(), updater_links_.get(), options);
  }
  return *app_manager_;
}

system::SystemReporter& Container::getSystemReporter(const Config& config) {
  if (!system_reporter_) {
    // The reporter is built from members of report_sources_. Because report_sources_ is declared
    // before system_reporter_, it is destroyed after the reporter.
    report_sources_ =
        std::make_unique<ReportSources>(getMQTT(config), getExecutor(), getAppManager());
    system_reporter_ =
        std::make_unique<system::SystemReporter>(report_sources_->os, report_sources_->emmc,
                                                 report_sources_->hardware, report_sources_->wan);
  }
  return *system_reporter_;
}

handler::LocalApiControl& Container::getLocalApiControl(const Config& config) {
  if (!local_api_control_) {
    handler::LocalApiControl::Collaborators collaborators;
    collaborators.publisher = getMQTT(config).get();
    collaborators.appman = &getAppManager();
    collaborators.executor = &getExecutor();
    collaborators.clock = getClock();
    collaborators.default_password = config.LocalApiDefaultPassword;
    local_api_control_ = std::make_unique<handler::LocalApiControl>(std::move(collaborators));
  }
  return *local_api_control_;
}

system::PowerControl& Container::getPowerControl() {
  if (!power_control_)
    power_control_ = std::make_unique<system::PowerControl>(getExecutor(), getClock());
  return *power_control_;
}

internal::hubmanager::BackupRestore& Container::getBackupRestore(const Config& config) {
  if (!backup_restore_) {
    backup_restore_ =
        std::make_unique<internal::hubmanager::BackupRestore>(getHubManager(config), getExecutor());
  }
  return *backup_restore_;
}

system::SignedInstaller& Container::getSignedInstaller() {
  if (!signed_installer_) {
    signed_installer_ = system::NewSignedInstaller(
        *getSystem(), system::SignedDownloadSettingsFrom(getConfigService()));
  }
  return *signed_installer_;
}

std::shared_ptr<handler::ZentCmdHandler> Container::getZentCmdHandler(const Config& config) {
  if (!zent_cmd_handler_) {
    handler::ZentCmdHandler::Collaborators collaborators;
    collaborators.mqtt = getMQTT(config);
    collaborators.appman = &getAppManager();
    // The order of these assignments matters: getAppManager on the line above is what creates
    // updater_links_.
    collaborators.updater = updater_links_.get();
    collaborators.locker = &getLocker();
    collaborators.reporter = &getSystemReporter(config);
    // report_sources_ exists only because getSystemReporter ran on the line above; moving this
    // line earlier would dereference a null pointer.
    collaborators.radios = &report_sources_->hardware;
    collaborators.local_api = &getLocalApiControl(config);
    collaborators.power = &getPowerControl();
    collaborators.backup = &getBackupRestore(config);
    collaborators.signed_installer = &getSignedInstaller();
    collaborators.version_reporter = updater_links_.get();
    collaborators.clock = getClock();
    auto hub_manager = getHubManager(config);
    // Both lambdas copy the hub manager's shared pointer, keeping it alive as long as the handler.
    // They ask it for the token and environment at each call, not once here.
    collaborators.cloud_token = [hub_manager] { return hub_manager->CloudApiJwtToken(); };
    collaborators.cloud_environment = [hub_manager] { return hub_manager->SrDiagnostics().Env; };
    // Captures the config service by reference, so the container must outlive the handler.
    collaborators.log_upload_url = [&settings = getConfigService()](const std::string& env) {
      return settings.GetLogUploadUrl(env);
    };
    zent_cmd_handler_ = handler::ZentCmdHandler::New(std::move(collaborators));
  }
  return zent_cmd_handler_;
}

std::shared_ptr<internal::system::System> Container::getSystem() {
  if (!system_) system_ = internal::system::NewSystem(getPackageTools());
  return system_;
}

internal::scheduler::SchedulerPtr Container::getScheduler(const Config& config) {
  if (!scheduler_) {
    auto hub = internal::scheduler::NewHub(getMQTT(config), getConfigService());
    scheduler_ = internal::scheduler::NewScheduler(std::move(hub), getConfigService(), getClock());
  }
  return scheduler_;
}

internal::installer::InstallerPtr Container::getInstaller(const Config& /*config*/) {
  // Called to build signed_installer_; config is unused. The same installer object backs both the
  // command handler's signed installs and the updater.
  getSignedInstaller();
  return signed_installer_;
}

std::shared_ptr<internal::updater::Updater> Container::getUpdater(const Config& config) {
  if (updater_) return updater_;
  auto scheduler = getScheduler(config);
  auto installer = getInstaller(config);
  // This path caches nothing, so a later call tries again; newTasks treats null as no updater.
  if (!scheduler || !installer) return nullptr;
  auto mqtt = getMQTT(config);
  auto updater = internal::updater::NewUpdater(
      getRegistry(config), getSystem(), framework::notification::NewNotification(mqtt),
      internal::updater::NewPublisher(mqtt), std::move(scheduler), std::move(installer),
      getConfigService(), internal::system::ReadVessaVersion(), working_directory_, getClock());
  if (!updater) log::Fatal("failed to initiate updater", {{"error", updater.error()}});
  updater_ = *updater;
  // updater_links_ is created once, here, and wraps the same updater that every later call
  // returns.
  updater_links_ = std::make_unique<UpdaterLinks>(updater_);
  return updater_;
}

std::shared_ptr<internal::hubmanager::HubManager> Container::getHubManager(const Config& config) {
  if (!hub_manager_) {
    internal::config::Service& settings = getConfigService();
    hub_manager_ = std::make_shared<internal::hubmanager::HubManager>(
        getMQTT(config),
        internal::hubmanager::CloudApiRootUrls{settings.GetCloudApiRootUrlProd(),
                                               settings.GetCloudApiRootUrlBeta()},
        getClock());
  }
  return hub_manager_;
}

std::shared_ptr<internal::hubmanager::CloudStartup> Container::getCloudStartup(
    const Config& config) {
  if (!cloud_startup_) {
    cloud_startup_ = std::make_shared<internal::hubmanager::CloudStartup>(getHubManager(config),
                                                                          getMQTT(config));
  }
  return cloud_startup_;
}

internal::timezone::DialOptions Container::getDialOpts(const Config& config) {
  internal::timezone::DialOptions options;
  // The lambda copies the hub manager pointer and fetches the token each time it runs, so a
  // refreshed token is used without rebuilding the options.
  options.token = [hub_manager = getHubManager(config)] { return hub_manager->CloudApiJwtToken(); };
  return options;
}

std::shared_ptr<internal::timezone::Timezone> Container::getChecker(const Config& config) {
  // Not cached: each call builds a new Timezone and a new dialer.
  return std::make_shared<internal::timezone::Timezone>(
      getConfigService(),
      internal::timezone::NewHelperSkadiDialer(getDialOpts(config),
                                               internal::timezone::FindSkadiHelper(), getClock()));
}

std::vector<framework::router::Routing> Container::newRouting(const Config& config) {
  // getEventManager and getLocker run only to create their components. locker_ is then passed as
  // the shared pointer, so the routes share ownership of the lock.
  getEventManager();
  auto registry = getRegistry(config);
  getLocker();
  return internal::routing::New(getConfigService(), *registry, getUpdater(config), locker_);
}

std::vector<framework::task::Task> Container::newTasks(const Config& config) {
  getExecutor();
  auto tasks = internal::timezone::Task(getConfigService(), getChecker(config), getClock());
  // Timezone tasks come first; updater tasks are appended only when getUpdater returns a non-null
  // updater.
  if (auto updater = getUpdater(config)) {
    auto updater_tasks = internal::updater::Task(getConfigService(), updater);
    tasks.insert(tasks.end(), updater_tasks.begin(), updater_tasks.end());
  }
  return tasks;
}

common::Result<std::shared_ptr<framework::root::App>> Build(Container& container,
                                                            const Config& config) {
  auto mqtt = container.getMQTT(config);
  auto builder = framework::root::NewCoreAppBuilder();
  builder.WithMQTT(mqtt).WithClock(container.getClock());
  builder.WithServiceDiscovery(GetDiscoveryResource());
  // Subscription order is command, response, then registry.
  builder.WithTopicSubscription(kCommandTopic, kResponseTopic, kRegistryTopic);
  // Routing and tasks both call getUpdater, so they get the same cached updater instance.
  builder.WithRouting(container.newRouting(config));
  builder.WithTask(container.newTasks(config));
  builder.WithServices({container.getZentCmdHandler(config), container.getCloudStartup(config)});
  // Readiness goes out once the app serves, after the dispatcher's start has reported "RUNNING".
  builder.WithSupervisor(NewServiceManagerLink());
  return builder.Build();
}

}  // namespace vlbodvar::cmd
