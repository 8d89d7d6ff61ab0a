#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "internal/config/service.h"
#include "internal/scheduler/hub.h"
#include "internal/scheduler/scheduler.h"

namespace vlbodvar::internal::scheduler {

// Plans each daily action at local midnight plus a fixed offset, or plus a per-hub offset inside
// a window that is seeded by the hub's identifier, so one hub keeps its moment day after day
// while a fleet spreads over the window. It has no state: the last runs belong to the caller.
class HubScheduler final : public Scheduler {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  HubScheduler(HubPtr hub, config::Service& settings, common::ClockPtr clock);

  bool ShouldExecute(std::string_view name, TimePoint last_run,
                     std::chrono::nanoseconds static_offset, std::chrono::nanoseconds min,
                     std::chrono::nanoseconds max, std::stop_token stop = {}) override;

  // The action's planned moment on the local calendar day of `now`.
  TimePoint PlannedMoment(TimePoint now, std::chrono::nanoseconds static_offset,
                          std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                          const std::stop_token& stop = {});

  // This hub's offset after midnight inside [min, max) (min when min is not less than max).
  std::chrono::nanoseconds HubOffset(std::chrono::nanoseconds min, std::chrono::nanoseconds max,
                                     const std::stop_token& stop = {});

 private:
  // The hub's seed; 0, with a warning, when the hub is unknown or its identifier unreadable.
  int64_t HubSeed(const std::stop_token& stop);

  const HubPtr hub_;
  config::Service& settings_;
  const common::ClockPtr clock_;
};

// `settings` must outlive the result.
std::shared_ptr<HubScheduler> NewScheduler(HubPtr hub, config::Service& settings,
                                           common::ClockPtr clock = nullptr);

}  // namespace vlbodvar::internal::scheduler
