#pragma once

// The update registry: asks the cloud's update-registry service for the package manifest over
// the bus, stores the answer with its arrival time in update_registry.json and serves it. A
// stored manifest younger than the refresh interval is served without asking again; failed
// requests hold further requests off through a backoff.

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "bus/transport/transport.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"
#include "framework/event/event.h"
#include "framework/router/router.h"
#include "internal/config/service.h"
#include "internal/registry/manifest.h"

namespace vlbodvar::internal::registry {

inline constexpr const char* kRegistryService = "hub_update_registry";
inline constexpr const char* kRequestTopic =
    "pt:j1/mt:cmd/rt:cloud/rn:backend-service/ad:hub-update-registry";
inline constexpr const char* kReportTopic =
    "pt:j1/mt:evt/rt:cloud/rn:backend-service/ad:hub-update-registry";
inline constexpr const char* kRequestType = "cmd.manifest.get_report";
inline constexpr const char* kManifestReportType = "evt.manifest.report";
inline constexpr const char* kErrorReportType = "evt.error.report";
inline constexpr const char* kStoppedError = "registry: stopped while waiting for the manifest";
// The event that a stored manifest announces on the in-process event bus.
inline constexpr const char* kRefreshDomain = "hub_update_registry";
inline constexpr const char* kRefreshClass = "refresh";

// A stored manifest is shared, read-only, with every caller; a new one replaces it as a whole.
using ManifestPtr = std::shared_ptr<const Manifest>;

class Registry {
 public:
  virtual ~Registry() = default;
  // The stored manifest, refreshed first when it is stale or `force` is set. A failed refresh is
  // returned as the error even when an older manifest is stored. A request of `stop` ends the
  // wait for the cloud's answer at once with kStoppedError; it does not count as a failure.
  virtual common::Result<ManifestPtr> GetManifest(bool force, std::stop_token stop = {}) = 0;
  // Stores a newly arrived manifest with the current time and wakes a waiting refresh.
  virtual common::Error UpdateManifest(Manifest manifest) = 0;
  // The manifest report and error report routes, in that order. They keep the registry alive.
  virtual std::vector<framework::router::Routing> Route() = 0;
};

// Loads update_registry.json from `working_directory` (a missing file is an empty state) and
// reads the backoff settings once. Fails when the state file cannot be loaded.
common::Result<std::shared_ptr<Registry>> NewRegistry(
    std::shared_ptr<framework::event::Manager> events,
    std::shared_ptr<bus::transport::Publisher> mqtt, config::Service& settings,
    const std::string& working_directory, common::ClockPtr clock = nullptr);

}  // namespace vlbodvar::internal::registry
