/*
 * Decides whether a daily action is due. It plans today's moment as local midnight plus an offset,
 * then compares that moment with the last run, the current time and the try window. The offset is
 * the static one when set; otherwise it is drawn from the hub's seed inside [min, max), and only
 * then is the hub queried.
 */
#include "internal/scheduler/hub_scheduler.h"

#include "internal/scheduler/hub_seed.h"
#include "internal/scheduler/local_day.h"
#include "log/logger.h"

namespace vlbodvar::internal::scheduler {

HubScheduler::HubScheduler(HubPtr hub, config::Service& settings, common::ClockPtr clock)
    : hub_(std::move(hub)), settings_(settings), clock_(common::OrSystemClock(std::move(clock))) {}

// Example: a window from 02:00 to 04:00 that draws 03:10, a max try time of one hour, and a last
// run yesterday. At 03:30 the planned 03:10 has passed and 03:10 plus one hour is not before now,
// so the action runs. At 04:30 the try window has closed and this returns false. After a run at
// 03:30, later calls that day see planned < last_run and also return false.
bool HubScheduler::ShouldExecute(std::string_view name, TimePoint last_run,
                                 std::chrono::nanoseconds static_offset,
                                 std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                                 std::stop_token stop) {
  const TimePoint now = clock_->Now();
  const TimePoint planned = PlannedMoment(now, static_offset, min, max, stop);
  // A moment planned without the hub's identity may be wrong; the program stops anyway.
  if (stop.stop_requested()) return false;
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace(fmt::format("updater: now: '{}', should execute {} scheduled at '{}'",
                           FormatLocalDateTime(now), name, FormatLocalDateTime(planned)));
  }
  // Already done after today's moment.
  if (planned < last_run) return false;
  // Not due yet.
  if (planned > now) return false;
  // Today's chance has passed.
  const auto try_time = settings_.GetMaxTryTime();
  // A zero or negative try time removes the cutoff, so a missed moment still runs later that day.
  if (try_time > std::chrono::nanoseconds::zero() && planned + try_time < now) return false;
  log::Debugf("updater: executing {} scheduled at '{}'", name, FormatLocalDateTime(planned));
  return true;
}

HubScheduler::TimePoint HubScheduler::PlannedMoment(TimePoint now,
                                                    std::chrono::nanoseconds static_offset,
                                                    std::chrono::nanoseconds min,
                                                    std::chrono::nanoseconds max,
                                                    const std::stop_token& stop) {
  // A zero static offset means none is set, so a fixed moment at exactly midnight cannot be set
  // this way.
  const auto offset =
      static_offset != std::chrono::nanoseconds::zero() ? static_offset : HubOffset(min, max, stop);
  // An absolute duration after midnight: on a day the clock shifts, the wall time shifts too.
  return LocalMidnight(now) + std::chrono::duration_cast<TimePoint::duration>(offset);
}

std::chrono::nanoseconds HubScheduler::HubOffset(std::chrono::nanoseconds min,
                                                 std::chrono::nanoseconds max,
                                                 const std::stop_token& stop) {
  if (min >= max) return min;
  return RandomDuration(HubSeed(stop), min, max);
}

int64_t HubScheduler::HubSeed(const std::stop_token& stop) {
  std::string hub_id;
  // On failure the id stays empty. Its seed text is then empty too and fails to parse, so the seed
  // becomes 0.
  if (auto info = hub_->Info(stop); info.ok()) {
    hub_id = info->HubID;
  } else {
    log::Warn("updater: failed to read hub info", {{"error", info.error()}});
  }
  const std::string text = SeedText(hub_id);
  auto seed = ParseSeed(text);
  if (!seed) {
    log::Warn(fmt::format("updater: failed to parse seed: {}", text), {{"error", seed.error()}});
    return 0;
  }
  return *seed;
}

std::shared_ptr<HubScheduler> NewScheduler(HubPtr hub, config::Service& settings,
                                           common::ClockPtr clock) {
  return std::make_shared<HubScheduler>(std::move(hub), settings, std::move(clock));
}

}  // namespace vlbodvar::internal::scheduler
