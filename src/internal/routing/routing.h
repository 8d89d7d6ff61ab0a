#pragma once

// The program's own routing table, in order: log level, the exposed settings, the update
// registry's reports, then the timezone routes. The updater's routes take their place between
// the registry and the timezone as that component joins.

#include <vector>

#include "framework/router/router.h"
#include "internal/config/service.h"
#include "internal/registry/registry.h"

namespace vlbodvar::internal::routing {

inline constexpr const char* kServiceName = "vlbodvar";

std::vector<framework::router::Routing> New(config::Service& settings,
                                            registry::Registry& registry);
// The table without the registry's routes.
std::vector<framework::router::Routing> New(config::Service& settings);

// Log level set and get, then get/set pairs for the strategy and the duration settings.
std::vector<framework::router::Routing> SettingRoutes(config::Service& settings);

// The update registry's manifest report and error report routes.
std::vector<framework::router::Routing> RouteRegistry(registry::Registry& registry);

// "cmd.timezone.get" and "cmd.timezone.set", answered with "evt.timezone.report".
std::vector<framework::router::Routing> RouteTimezone(config::Service& settings);

}  // namespace vlbodvar::internal::routing
