#include "internal/updater/tasks.h"

#include "log/logger.h"

namespace vlbodvar::internal::updater {

std::vector<framework::task::Task> Task(const config::Service& settings,
                                        std::shared_ptr<Updater> updater) {
  const auto period = settings.GetTaskCheckInterval();
  // Both take the manager's stop request, so a stop never waits for the cloud or a whole run.
  framework::task::Task notify;
  notify.duration = period;
  notify.stoppable_handler = [updater](std::stop_token stop) {
    if (common::Error e = updater->CheckNotify(stop)) {
      log::Error("updater: failed to handle notify", {{"error", e}});
    }
  };
  framework::task::Task update;
  update.duration = period;
  update.stoppable_handler = [updater](std::stop_token stop) {
    if (common::Error e = updater->CheckUpdate(stop)) {
      log::Error("updater: failed to handle update", {{"error", e}});
    }
  };
  return {std::move(notify), std::move(update)};
}

}  // namespace vlbodvar::internal::updater
