#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>

namespace vlbodvar::internal::scheduler {

// Answers whether a daily action (the update notification or the automatic update) is due now.
// Each day the action has one planned moment: local midnight plus `static_offset` when that is
// not zero, else a per-hub offset between `min` and `max`. The action is due from that moment
// until it ran once after it (`last_run`; the zero time point when it never ran). A request of
// `stop` ends any wait for the hub's identity at once and answers no.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual bool ShouldExecute(std::string_view name, std::chrono::system_clock::time_point last_run,
                             std::chrono::nanoseconds static_offset, std::chrono::nanoseconds min,
                             std::chrono::nanoseconds max, std::stop_token stop = {}) = 0;
};

using SchedulerPtr = std::shared_ptr<Scheduler>;

}  // namespace vlbodvar::internal::scheduler
