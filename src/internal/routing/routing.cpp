/*
 * Builds the program's route tables from the settings service, the update registry and, when
 * present, the updater. The settings routes come from a table of duration getter and setter
 * pointers plus a few hand-written string routes, and each getter route is flagged to answer on
 * receipt. Every handler captures a raw pointer to the Service it was given, so that object must
 * outlive the returned routes. The New overloads only choose which groups are passed to Combine,
 * and in what order.
 */
#include "internal/routing/routing.h"

#include "framework/config/setting_routes.h"
#include "internal/routing/timezone_lookup.h"

namespace vlbodvar::internal::routing {
namespace {

using common::Duration;
using config::Service;
using framework::router::Routing;
namespace setting = framework::config;

using DurationGetter = Duration (Service::*)() const;
using DurationSetter = common::Error (Service::*)(Duration);

// One exposed duration setting: the name used as its config key, and the Service member functions
// that read and write it.
struct DurationRow {
  const char* name;
  DurationGetter get;
  DurationSetter set;
};

// Each row becomes one get route and one set route, so the ten rows give twenty. A new duration
// setting needs only a row whose getter and setter match the two pointer types above.
constexpr DurationRow kDurationRows[] = {
    {"registry_refresh_interval", &Service::GetRegistryRefreshInterval,
     &Service::SetRegistryRefreshInterval},
    {"registry_refresh_timeout", &Service::GetRegistryRefreshTimeout,
     &Service::SetRegistryRefreshTimeout},
    {"task_check_interval", &Service::GetTaskCheckInterval, &Service::SetTaskCheckInterval},
    {"min_notify_hour", &Service::GetMinNotifyHour, &Service::SetMinNotifyHour},
    {"max_notify_hour", &Service::GetMaxNotifyHour, &Service::SetMaxNotifyHour},
    {"static_notify_time", &Service::GetStaticNotifyTime, &Service::SetStaticNotifyTime},
    {"min_update_time", &Service::GetMinUpdateTime, &Service::SetMinUpdateTime},
    {"max_update_time", &Service::GetMaxUpdateTime, &Service::SetMaxUpdateTime},
    {"static_update_time", &Service::GetStaticUpdateTime, &Service::SetStaticUpdateTime},
    {"max_try_time", &Service::GetMaxTryTime, &Service::SetMaxTryTime},
};

// The reply to both timezone commands: the name as a string value, with the request's payload
// pointer passed along.
bus::ZentMessage TimezoneReport(std::string name, const bus::Message& request) {
  return bus::NewMessage("evt.timezone.report", kServiceName, "string", std::move(name),
                         std::nullopt, std::nullopt, request.Payload.get());
}

}  // namespace

// Routes come out in a fixed order: log set, log get, strategy get, strategy set, then a get and a
// set for each duration row, 24 in all.
std::vector<Routing> SettingRoutes(Service& settings) {
  Service* s = &settings;
  std::vector<Routing> routes;
  routes.push_back(setting::RouteCmdLogSetLevel(
      kServiceName, [s](const std::string& level) { return s->SetLogLevel(level); }));
  // The getters read the record in memory under a reader lock that setters hold only while
  // they change it (never while saving): they are answered on receipt.
  const auto on_receipt = [](Routing routing) {
    routing.on_receipt = true;
    return routing;
  };
  routes.push_back(
      on_receipt(setting::RouteCmdLogGetLevel(kServiceName, [s] { return s->GetLogLevel(); })));
  routes.push_back(on_receipt(setting::RouteCmdConfigGetString(
      kServiceName, "auto_update_strategy", [s] { return s->GetAutoUpdateStrategy(); })));
  routes.push_back(setting::RouteCmdConfigSetString(
      kServiceName, "auto_update_strategy",
      [s](const std::string& strategy) { return s->SetAutoUpdateStrategy(strategy); }));
  for (const DurationRow& row : kDurationRows) {
    routes.push_back(on_receipt(setting::RouteCmdConfigGetDuration(
        kServiceName, row.name, [s, get = row.get] { return (s->*get)(); })));
    routes.push_back(setting::RouteCmdConfigSetDuration(
        kServiceName, row.name, [s, set = row.set](Duration value) { return (s->*set)(value); }));
  }
  return routes;
}

std::vector<Routing> RouteTimezone(Service& settings) {
  namespace router = framework::router;
  Service* s = &settings;
  auto get = router::ProcessorFn([s](const bus::Message& request) -> router::ProcessResult {
    return TimezoneReport(s->GetTimeZone(), request);
  });
  auto set = router::ProcessorFn([s](const bus::Message& request) -> router::ProcessResult {
    // Fails when the value is not a string; the parse error is kept as the cause under the
    // service's own message.
    auto name = request.Payload->GetStringValue();
    if (!name) {
      return common::Wrapf(name.error(), "{}: provided time zone has an incorrect format",
                           kServiceName);
    }
    // Validation runs before the store, so a name without a zone file never reaches the settings,
    // and its error goes back unwrapped. Empty, "UTC" and "Local" pass without any file check.
    if (common::Error e = LookupTimezone(*name)) return e;
    if (common::Error e = s->SetTimeZone(*name)) {
      return common::Wrapf(e, "{}: failed to set time zone '{}'", kServiceName, *name);
    }
    // The reply echoes the name just stored, not a fresh read from the settings.
    return TimezoneReport(*name, request);
  });
  return {router::NewRouting(router::NewMessageHandler(get), router::ForService(kServiceName),
                             router::ForType("cmd.timezone.get")),
          router::NewRouting(router::NewMessageHandler(set), router::ForService(kServiceName),
                             router::ForType("cmd.timezone.set"))};
}

std::vector<Routing> New(Service& settings, registry::Registry& registry) {
  return framework::router::Combine(
      {SettingRoutes(settings), RouteRegistry(registry), RouteTimezone(settings)});
}

std::vector<Routing> New(Service& settings, registry::Registry& registry,
                         std::shared_ptr<updater::Updater> updater,
                         std::shared_ptr<locker::Locker> locker) {
  // Without an updater, the locker is dropped as well and the table matches the two-argument form.
  if (!updater) return New(settings, registry);
  return framework::router::Combine({SettingRoutes(settings), RouteRegistry(registry),
                                     RouteUpdater(std::move(updater), std::move(locker)),
                                     RouteTimezone(settings)});
}

std::vector<Routing> New(Service& settings) {
  // Registry and updater routes go between these two groups.
  return framework::router::Combine({SettingRoutes(settings), RouteTimezone(settings)});
}

}  // namespace vlbodvar::internal::routing
