#pragma once

// The program's own routing table, in order: log level, the exposed settings, then the
// timezone routes. The update registry's and the updater's routes take their places between
// the settings and the timezone as those components join.

#include <vector>

#include "framework/router/router.h"
#include "internal/config/service.h"

namespace vlbodvar::internal::routing {

inline constexpr const char* kServiceName = "vlbodvar";

std::vector<framework::router::Routing> New(config::Service& settings);

// Log level set and get, then get/set pairs for the strategy and the duration settings.
std::vector<framework::router::Routing> SettingRoutes(config::Service& settings);

// "cmd.timezone.get" and "cmd.timezone.set", answered with "evt.timezone.report".
std::vector<framework::router::Routing> RouteTimezone(config::Service& settings);

}  // namespace vlbodvar::internal::routing
