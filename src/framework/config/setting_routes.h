#pragma once

// Ready-made routes that read and change one setting, or the log level, of a service over the
// bus: "cmd.config.get_<setting>" / "cmd.config.set_<setting>" answered with
// "evt.config.<setting>_report", and "cmd.log.get_level" / "cmd.log.set_level" answered with
// "evt.log.level_report".

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "framework/event/event.h"
#include "framework/router/router.h"

namespace vlbodvar::framework::config {

// The payload of the configuration change event (domain "config", class
// "configuration_change").
struct ConfigurationChange {
  std::string Service;
  std::string Setting;
};

inline constexpr const char* kConfigurationDomain = "config";
inline constexpr const char* kConfigurationChangeClass = "configuration_change";

event::EventPtr NewConfigurationChangeEvent(const std::string& service, const std::string& setting);

// Options of the route builders.
struct RoutingOptions {
  // When set, a successful set publishes the configuration change event on it.
  std::shared_ptr<event::Manager> eventManager;
};
using RoutingOption = std::function<void(RoutingOptions&)>;
RoutingOption WithEventManager(std::shared_ptr<event::Manager> manager);

using StringGetter = std::function<std::string()>;
using StringSetter = std::function<common::Error(const std::string&)>;
using DurationGetter = std::function<common::Duration()>;
using DurationSetter = std::function<common::Error(common::Duration)>;

// The two log-level handlers alone (no voters).
router::MessageHandlerPtr HandleCmdLogGetLevel(const std::string& service, StringGetter getter);
router::MessageHandlerPtr HandleCmdLogSetLevel(const std::string& service, StringSetter setter);

router::Routing RouteCmdLogGetLevel(const std::string& service, StringGetter getter,
                                    std::vector<RoutingOption> options = {});
router::Routing RouteCmdLogSetLevel(const std::string& service, StringSetter setter,
                                    std::vector<RoutingOption> options = {});

router::Routing RouteCmdConfigGetString(const std::string& service, const std::string& setting,
                                        StringGetter getter,
                                        std::vector<RoutingOption> options = {});
router::Routing RouteCmdConfigSetString(const std::string& service, const std::string& setting,
                                        StringSetter setter,
                                        std::vector<RoutingOption> options = {});

// Durations travel as canonical duration text ("1h30m0s"); a set parses the text first.
router::Routing RouteCmdConfigGetDuration(const std::string& service, const std::string& setting,
                                          DurationGetter getter,
                                          std::vector<RoutingOption> options = {});
router::Routing RouteCmdConfigSetDuration(const std::string& service, const std::string& setting,
                                          DurationSetter setter,
                                          std::vector<RoutingOption> options = {});

}  // namespace vlbodvar::framework::config
