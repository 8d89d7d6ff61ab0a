/*
 * Fills an unset timezone from the site service. It returns at once when a timezone is stored;
 * otherwise it reads the hub info for its environment, dials that environment's host, looks up the
 * hub's site and stores the site's timezone. Each failing step hands its error back to the caller.
 */
#include "internal/timezone/timezone.h"

#include <fmt/format.h>

#include "framework/hub/info.h"
#include "log/logger.h"

namespace vlbodvar::internal::timezone {

Timezone::Timezone(config::Service& settings, std::shared_ptr<SkadiDialer> dialer)
    : settings_(settings), dialer_(std::move(dialer)) {}

common::Error Timezone::Fix() {
  const std::string stored = settings_.GetTimeZone();
  // A stored timezone ends the Fix before any dial, so nothing reaches the network once one is
  // set.
  if (!stored.empty()) {
    log::Info(fmt::format("checker: timezone: timezone is already configured: {}", stored));
    return {};
  }

  // Connect to the service of the hub's environment.
  auto info = framework::hub::LoadInfo(settings_.GetInfoFile());
  if (!info.ok()) {
    log::Error("failed to get hub info", {{"error", info.error()}});
    return info.error();
  }
  const std::string target = settings_.GetSkadiHost(info->Environment);
  DialResult dial = dialer_->Dial(target, kSkadiTimeout);
  if (dial.error) {
    // A hub without internet keeps running: the task retries after its backoff.
    log::Error(dial.timed_out ? "timeout while establishing a gRPC connection to Skadi"
                              : "establishing a gRPC connection to Skadi",
               {{"error", dial.error}, {"target", target}});
    return dial.error;
  }
  // The connection closes when `connection` goes, on every way out.
  std::unique_ptr<SkadiConnection> connection = std::move(dial.connection);

  // The info is read again after the dial, and the site id comes from this second read.
  info = framework::hub::LoadInfo(settings_.GetInfoFile());
  if (!info.ok()) return info.error();
  if (info->SiteID.empty()) {
    log::Warn("checker: timezone: site ID is not configured");
    return common::Error("site ID is not configured");
  }
  auto site = connection->FindSiteById(info->SiteID, kSkadiTimeout);
  if (!site.ok()) return site.error();
  // All three must hold; otherwise it warns and returns success, so a site lacking a timezone is
  // not retried within the same run.
  if (site->has_site && site->has_address && !site->timezone.empty()) {
    return settings_.SetTimeZone(site->timezone);
  }
  log::Warn(
      fmt::format("checker: timezone: site timezone is not configured in Skadi: {}", site->dump));
  return {};
}

}  // namespace vlbodvar::internal::timezone
