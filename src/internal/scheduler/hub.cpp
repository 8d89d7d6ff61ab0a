#include "internal/scheduler/hub.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "bus/transport/sync_client.h"
#include "internal/hubmanager/diagnostics.h"
#include "log/logger.h"

namespace vlbodvar::internal::scheduler {
namespace {

using hubmanager::SkyRelayDiagnostics;

constexpr int kPoolSize = 5;
constexpr int kBufferSize = 5;
constexpr const char* kErrorReportType = "evt.error.report";
constexpr const char* kStopped = "hub: stopped while waiting for the relay";

class RelayHub final : public Hub {
 public:
  RelayHub(bus::transport::TransportPtr transport, config::Service& settings)
      : transport_(std::move(transport)), settings_(settings) {}

  common::Result<framework::hub::Info> Info(std::stop_token stop) override {
    const uint64_t failures_seen = failures_.load();
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;
    if (stop.stop_requested()) return common::Error(kStopped);
    // Callers that waited for a request that failed share its failure instead of asking again
    // one after the other: the notify and update checks run together, and each request may
    // take its full answer time, which would hold up a stop of the program.
    if (failures_.load() != failures_seen) return last_failure_;
    if (auto diagnostics = RequestDiagnostics(stop); diagnostics.ok()) {
      cached_ = FromDiagnostics(*diagnostics);
    } else if (stop.stop_requested()) {
      return common::Error(kStopped);
    } else {
      log::Warn("hub: request diagnostics", {{"error", diagnostics.error()}});
      auto loaded = framework::hub::LoadInfo(settings_.GetInfoFile());
      if (!loaded) {
        last_failure_ = loaded.error();
        ++failures_;
        return loaded.error();
      }
      cached_ = std::move(loaded).value();
    }
    log::Debugf("hub: loaded hub '{}' info", cached_->HubID);
    return *cached_;
  }

 private:
  common::Result<SkyRelayDiagnostics> RequestDiagnostics(const std::stop_token& stop) {
    log::Trace("hub: requesting diagnostics");
    bus::ZentMessage request =
        bus::NewStringMessage(kDiagnosticsRequestType, kSkyRelayService, "full");
    request.ResponseToTopic = kOwnResponseTopic;
    auto client = bus::transport::NewSyncClientV2(transport_, kPoolSize, kBufferSize);
    std::stop_callback on_stop(stop, [&client] { client->Abort(); });
    auto answer = client->SendZent(kSkyRelayCommandTopic, request, kDiagnosticsTimeoutSec);
    if (!answer) return common::Wrapf(answer.error(), "failed to send get diagnostics");
    // A relay that refuses the request says so in an error report: that is no identity to keep
    // for the life of the process.
    if (answer->Type == kErrorReportType) {
      return common::Errorf("failed to send get diagnostics: relay answered {}: {}", answer->Type,
                            bus::ValueText(answer->Value));
    }
    SkyRelayDiagnostics diagnostics;
    if (common::Error e = hubmanager::DecodeDiagnostics(*answer, diagnostics)) return e;
    return diagnostics;
  }

  framework::hub::Info FromDiagnostics(const SkyRelayDiagnostics& d) const {
    framework::hub::Info info;
    info.HubID = d.HubId;
    info.SiteID = d.SiteId;
    info.SiteType = d.SiteType;
    info.Environment = d.Env;
    info.CloudAPIRootURL =
        d.Env == "beta" ? settings_.GetCloudApiRootUrlBeta() : settings_.GetCloudApiRootUrlProd();
    return info;
  }

  const bus::transport::TransportPtr transport_;
  config::Service& settings_;
  std::mutex mutex_;
  std::optional<framework::hub::Info> cached_;
  // How many calls failed, and the last failure (guarded by mutex_).
  std::atomic<uint64_t> failures_{0};
  common::Error last_failure_;
};

}  // namespace

HubPtr NewHub(bus::transport::TransportPtr transport, config::Service& settings) {
  return std::make_shared<RelayHub>(std::move(transport), settings);
}

}  // namespace vlbodvar::internal::scheduler
