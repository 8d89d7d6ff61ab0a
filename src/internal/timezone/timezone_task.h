#pragma once

// The periodic timezone check: it runs only while no timezone is stored, and inside one run it
// retries Fix after growing backoff delays until Fix succeeds or the program stops.

#include <memory>
#include <vector>

#include "common/clock.h"
#include "framework/task/task.h"
#include "internal/config/service.h"
#include "internal/timezone/timezone.h"

namespace vlbodvar::internal::timezone {

// The task (period and backoff read once from the settings), or none without a component.
std::vector<framework::task::Task> Task(config::Service& settings,
                                        std::shared_ptr<Timezone> timezone,
                                        common::ClockPtr clock = nullptr);

}  // namespace vlbodvar::internal::timezone
