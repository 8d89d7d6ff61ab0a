#include "internal/scheduler/hub.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "log/logger.h"

namespace vlbodvar::internal::scheduler {
namespace {

constexpr const char* kStopped = "hub: stopped while waiting for the relay";

class RelayHub final : public Hub {
 public:
  RelayHub(std::shared_ptr<RelayDiagnostics> relay, config::Service& settings)
      : relay_(std::move(relay)), settings_(settings) {}

  common::Result<framework::hub::Info> Info(std::stop_token stop) override {
    const uint64_t failures_seen = failures_.load();
    log::Trace("hub: asking for the hub's information");
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;
    if (stop.stop_requested()) return common::Error(kStopped);
    // Callers that waited for a request that failed share its failure instead of asking again
    // one after the other: the notify and update checks run together, and each request may
    // take its full answer time, which would hold up a stop of the program.
    if (failures_.load() != failures_seen) return last_failure_;
    if (auto identity = relay_->RequestIdentity(stop); identity.ok()) {
      cached_ = FromIdentity(*identity);
    } else if (stop.stop_requested()) {
      return common::Error(kStopped);
    } else {
      log::Warn("hub: request diagnostics", {{"error", identity.error()}});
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
  framework::hub::Info FromIdentity(const RelayIdentity& d) const {
    framework::hub::Info info;
    info.HubID = d.HubId;
    info.SiteID = d.SiteId;
    info.SiteType = d.SiteType;
    info.Environment = d.Env;
    info.CloudAPIRootURL =
        d.Env == "beta" ? settings_.GetCloudApiRootUrlBeta() : settings_.GetCloudApiRootUrlProd();
    return info;
  }

  const std::shared_ptr<RelayDiagnostics> relay_;
  config::Service& settings_;
  std::mutex mutex_;
  std::optional<framework::hub::Info> cached_;
  // How many calls failed, and the last failure (guarded by mutex_).
  std::atomic<uint64_t> failures_{0};
  common::Error last_failure_;
};

}  // namespace

HubPtr NewHub(std::shared_ptr<RelayDiagnostics> relay, config::Service& settings) {
  return std::make_shared<RelayHub>(std::move(relay), settings);
}

}  // namespace vlbodvar::internal::scheduler
