#include "cmd/container.h"

#include "internal/routing/routing.h"
#include "internal/timezone/timezone_task.h"
#include "log/logger.h"

namespace vlbodvar::cmd {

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

Container::Container(std::string configuration_directory, std::string working_directory)
    : configuration_directory_(std::move(configuration_directory)),
      working_directory_(std::move(working_directory)) {}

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

system::AppManager& Container::getAppManager() {
  if (!app_manager_) {
    system::AppManagerOptions options;
    options.installed_apps_file = working_directory_ + "/installed_apps.json";
    options.clock = getClock();
    app_manager_ = system::NewAppManager(getExecutor(), /*updater=*/nullptr, options);
  }
  return *app_manager_;
}

std::shared_ptr<handler::ZentCmdHandler> Container::getZentCmdHandler(const Config& config) {
  if (!zent_cmd_handler_) {
    handler::ZentCmdHandler::Collaborators collaborators;
    collaborators.mqtt = getMQTT(config);
    collaborators.appman = &getAppManager();
    collaborators.locker = &getLocker();
    collaborators.clock = getClock();
    zent_cmd_handler_ = handler::ZentCmdHandler::New(std::move(collaborators));
  }
  return zent_cmd_handler_;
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
  options.token = [hub_manager = getHubManager(config)] { return hub_manager->CloudApiJwtToken(); };
  return options;
}

std::shared_ptr<internal::timezone::Timezone> Container::getChecker(const Config& config) {
  return std::make_shared<internal::timezone::Timezone>(
      getConfigService(), internal::timezone::NewGrpcSkadiDialer(getDialOpts(config)));
}

std::vector<framework::router::Routing> Container::newRouting(const Config& config) {
  getEventManager();
  auto registry = getRegistry(config);
  getLocker();
  return internal::routing::New(getConfigService(), *registry);
}

std::vector<framework::task::Task> Container::newTasks(const Config& config) {
  getExecutor();
  return internal::timezone::Task(getConfigService(), getChecker(config), getClock());
}

common::Result<std::shared_ptr<framework::root::App>> Build(Container& container,
                                                            const Config& config) {
  auto mqtt = container.getMQTT(config);
  auto builder = framework::root::NewCoreAppBuilder();
  builder.WithMQTT(mqtt).WithClock(container.getClock());
  builder.WithServiceDiscovery(GetDiscoveryResource());
  builder.WithTopicSubscription(kCommandTopic, kResponseTopic, kRegistryTopic);
  builder.WithRouting(container.newRouting(config));
  builder.WithTask(container.newTasks(config));
  builder.WithServices({container.getZentCmdHandler(config), container.getCloudStartup(config)});
  return builder.Build();
}

}  // namespace vlbodvar::cmd
