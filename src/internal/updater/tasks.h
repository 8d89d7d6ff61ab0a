#pragma once

// The updater's two periodic tasks for the task manager: notify, then update.

#include <memory>
#include <vector>

#include "framework/task/task.h"
#include "internal/config/service.h"
#include "internal/updater/updater.h"

namespace vlbodvar::internal::updater {

// Both run every "task_check_interval", read once here, without voters; their failures are
// logged. A stop of the manager reaches the running check (see Updater).
std::vector<framework::task::Task> Task(const config::Service& settings,
                                        std::shared_ptr<Updater> updater);

}  // namespace vlbodvar::internal::updater
