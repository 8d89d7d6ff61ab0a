/*
 * UpdateRegistry keeps the last manifest in data_, persisted through store_, and refreshes it over
 * the bus. GetManifest calls Refresh, which under refresh_mutex_ checks freshness and backoff,
 * registers an event wait, publishes a request and blocks. HandleManifestReport, run by the router
 * on the report route, stores the answer through UpdateManifest, whose refresh event wakes that
 * wait. state_mutex_ guards data_ and its save, while refresh_mutex_ only serialises refreshes, so
 * a report can be stored while a refresh waits. Load must run before use; NewRegistry does that.
 */
#include "internal/registry/registry.h"

#include <mutex>

#include <fmt/format.h>

#include "bus/zent_message.h"
#include "framework/backoff/backoff.h"
#include "framework/storage/storage.h"
#include "internal/registry/state.h"
#include "log/logger.h"

namespace vlbodvar::internal::registry {
namespace {

namespace event = framework::event;
namespace router = framework::router;

// enable_shared_from_this lets Route's processors hold a strong reference, so instances must be
// owned by a shared_ptr, as NewRegistry makes them.
class UpdateRegistry final : public Registry, public std::enable_shared_from_this<UpdateRegistry> {
 public:
  UpdateRegistry(std::shared_ptr<event::Manager> events,
                 std::shared_ptr<bus::transport::Publisher> mqtt, config::Service& settings,
                 const std::string& working_directory, common::ClockPtr clock)
      : events_(std::move(events)),
        mqtt_(std::move(mqtt)),
        settings_(settings),
        clock_(common::OrSystemClock(std::move(clock))),
        store_(framework::storage::NewCanonicalState(&data_, working_directory, kStateFileName)),
        // Read once: a change of these settings takes effect at the next start.
        backoff_(framework::backoff::NewStateful(
            framework::backoff::New(settings.GetInitialBackoff(), settings.GetRepeatedBackoff(),
                                    settings.GetFinalBackoff(), settings.GetInitialFailureCount(),
                                    settings.GetRepeatedFailureCount(), clock_),
            clock_)) {}

  common::Error Load() { return store_->Load(); }

  common::Result<ManifestPtr> GetManifest(bool force, std::stop_token stop) override {
    log::Trace(fmt::format("registry: retrieving manifest force={}", force));
    if (common::Error e = Refresh(force, stop)) return e;
    // A fresh date can come from the state file with a null manifest, so this check is still
    // needed after a successful Refresh.
    ManifestPtr manifest = Stored();
    if (!manifest) return common::Error("registry: empty manifest");
    return manifest;
  }

  common::Error UpdateManifest(Manifest manifest) override {
    log::Trace("registry: updateManifest");
    common::Error saved;
    {
      std::lock_guard lock(state_mutex_);
      // The pointer is replaced, never modified, so callers holding the old ManifestPtr keep a
      // consistent manifest.
      data_.Manifest = std::make_shared<const Manifest>(std::move(manifest));
      data_.Date = clock_->Now();
      // Saved under the same lock, so the file gets exactly the manifest and date just set.
      saved = store_->Save();
    }
    // Also after a failed save: the manifest is in memory and the waiting refresh may use it.
    events_->Publish(event::New(kRefreshDomain, kRefreshClass));
    return saved;
  }

  std::vector<router::Routing> Route() override {
    // shared_from_this throws std::bad_weak_ptr if the object is not owned by a shared_ptr.
    std::shared_ptr<UpdateRegistry> self = shared_from_this();
    auto manifest = router::ProcessorFn(
        [self](const bus::Message& message) { return self->HandleManifestReport(message); });
    auto error = router::ProcessorFn([](const bus::Message& message) -> router::ProcessResult {
      // The error route only logs and returns success; it neither counts against the backoff nor
      // wakes a refresh, which therefore runs to its time-out.
      auto text = message.Payload->SerializeToJson();
      log::Warn(fmt::format("routing: received hub update registry error report: {}",
                            text ? *text : text.error().Message()));
      return {};
    });
    // Only the manifest route also requires resource type "cloud".
    return {
        router::NewRouting(router::NewMessageHandler(manifest, router::WithSilentErrors()),
                           router::ForService(kRegistryService),
                           router::ForType(kManifestReportType), router::ForResourceType("cloud")),
        router::NewRouting(router::NewMessageHandler(error, router::WithSilentErrors()),
                           router::ForService(kRegistryService), router::ForType(kErrorReportType)),
    };
  }

 private:
  ManifestPtr Stored() {
    std::lock_guard lock(state_mutex_);
    return data_.Manifest;
  }

  // With a one-hour interval, a manifest stored 30 minutes ago is fresh and one stored 2 hours ago
  // is stale; a clock set back makes the difference negative, which also counts as fresh.
  bool Fresh() {
    std::lock_guard lock(state_mutex_);
    // A date in the future counts as fresh; no date is always stale.
    return data_.Date && clock_->Now() - *data_.Date < settings_.GetRegistryRefreshInterval();
  }

  common::Error Refresh(bool force, const std::stop_token& stop) {
    // One refresh at a time; a second caller waits, then decides for itself.
    std::lock_guard refresh(refresh_mutex_);
    // Checked after taking refresh_mutex_, so a caller that waited sees the manifest the previous
    // refresh fetched and returns without asking again; `force` skips the check.
    if (!force && Fresh()) return {};
    if (stop.stop_requested()) return common::Error(kStoppedError);
    // Checked after freshness, so a fresh manifest is still served while the backoff holds
    // requests off.
    if (backoff_->Should()) return common::Error("registry: backoff timeout");
    const auto timeout = settings_.GetRegistryRefreshTimeout();
    // Registered before the request goes out, so a quick answer cannot be missed.
    auto wait = events_->WaitFor(
        timeout,
        {event::And({event::WaitForDomain(kRefreshDomain), event::WaitForClass(kRefreshClass)})},
        stop);
    common::Json request = common::Json::object();
    // The request carries the current strategy setting, read at each refresh.
    request["auto_update_strategy"] = settings_.GetAutoUpdateStrategy();
    bus::ZentMessage message =
        bus::NewObjectMessage(kRequestType, kRegistryService, std::move(request));
    // A failed publish counts as a backoff failure, and the registered wait is dropped unused.
    if (common::Error e = mqtt_->PublishToTopic(kRequestTopic, message)) {
      backoff_->Fail();
      return common::Wrapf(e, "registry: failed to publish schedule request message");
    }
    log::Trace("registry: sent registry report request");
    // The wait always delivers: the event, or a null event when its time-out passes.
    std::optional<event::EventPtr> delivered = wait->Take();
    // A missing event counts as a stop only when stop was requested; otherwise it is a time-out
    // and counts against the backoff.
    if ((!delivered || !*delivered) && stop.stop_requested()) {
      // The program stops: no answer was due yet, so this is no failure of the cloud.
      return common::Error(kStoppedError);
    }
    if (!delivered || !*delivered) {
      backoff_->Fail();
      return common::Error("registry: schedule request message timed out");
    }
    // Guards against a refresh event that arrives while no manifest is stored.
    if (!Stored()) return common::Error("registry: empty manifest");
    log::Debug("registry: report refresh");
    return {};
  }

  router::ProcessResult HandleManifestReport(const bus::Message& message) {
    const bus::ZentMessage& report = *message.Payload;
    common::Result<Manifest> manifest = common::Error("empty value");
    // A quoted value is refused before any parsing.
    if (report.ValueObjQuoted) {
      // The raw value is a JSON string, which is no manifest.
      manifest = common::Error("json: cannot unmarshal string into value of type Manifest");
    } else {
      manifest = ParseManifest(report.GetRawObjectValue());
    }
    if (!manifest) {
      return common::Wrapf(manifest.error(), "registry: invalid manifest payload format");
    }
    if (common::Error e = UpdateManifest(std::move(manifest).value())) {
      return common::Wrapf(e, "registry: failed to update manifest");
    }
    return {};
  }

  const std::shared_ptr<event::Manager> events_;
  const std::shared_ptr<bus::transport::Publisher> mqtt_;
  config::Service& settings_;
  const common::ClockPtr clock_;
  StorageData data_;
  std::unique_ptr<framework::storage::Storage<StorageData>> store_;
  const std::shared_ptr<framework::backoff::Stateful> backoff_;
  // Refresh takes state_mutex_ only while it holds refresh_mutex_, and UpdateManifest takes only
  // state_mutex_, so the two are always locked in the same order.
  std::mutex refresh_mutex_;
  std::mutex state_mutex_;
};

}  // namespace

common::Result<std::shared_ptr<Registry>> NewRegistry(
    std::shared_ptr<event::Manager> events, std::shared_ptr<bus::transport::Publisher> mqtt,
    config::Service& settings, const std::string& working_directory, common::ClockPtr clock) {
  auto registry = std::make_shared<UpdateRegistry>(std::move(events), std::move(mqtt), settings,
                                                   working_directory, std::move(clock));
  // A state file that fails to load fails construction, and no registry is returned.
  if (common::Error e = registry->Load()) return e;
  return std::shared_ptr<Registry>(std::move(registry));
}

}  // namespace vlbodvar::internal::registry
