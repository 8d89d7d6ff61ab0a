#pragma once

// The program's own routing table, in order: log level, the exposed settings, the update
// registry's reports, the updater's commands, then the timezone routes.

#include <memory>
#include <vector>

#include "framework/router/router.h"
#include "internal/config/service.h"
#include "internal/locker/locker.h"
#include "internal/registry/registry.h"
#include "internal/updater/updater.h"

namespace vlbodvar::internal::routing {

inline constexpr const char* kServiceName = "vlbodvar";

std::vector<framework::router::Routing> New(config::Service& settings,
                                            registry::Registry& registry);
// The whole table; the updater's routes share the program's operation lock.
std::vector<framework::router::Routing> New(config::Service& settings, registry::Registry& registry,
                                            std::shared_ptr<updater::Updater> updater,
                                            std::shared_ptr<locker::Locker> locker);
// The table without the registry's routes.
std::vector<framework::router::Routing> New(config::Service& settings);

// Log level set and get, then get/set pairs for the strategy and the duration settings.
std::vector<framework::router::Routing> SettingRoutes(config::Service& settings);

// The update registry's manifest report and error report routes.
std::vector<framework::router::Routing> RouteRegistry(registry::Registry& registry);

// "cmd.app.check_updates" and "cmd.gateway.software_update" under the operation lock, and
// "cmd.app.get_version"; the engine's reports are their answers.
std::vector<framework::router::Routing> RouteUpdater(std::shared_ptr<updater::Updater> updater,
                                                     std::shared_ptr<locker::Locker> locker);

// "cmd.timezone.get" and "cmd.timezone.set", answered with "evt.timezone.report".
std::vector<framework::router::Routing> RouteTimezone(config::Service& settings);

}  // namespace vlbodvar::internal::routing
