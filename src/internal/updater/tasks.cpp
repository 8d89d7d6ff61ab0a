#include "internal/updater/tasks.h"

#include "log/logger.h"

namespace vlbodvar::internal::updater {

std::vector<framework::task::Task> Task(const config::Service& settings,
                                        std::shared_ptr<Updater> updater) {
  const auto period = settings.GetTaskCheckInterval();
  auto notify = [updater] {
    if (common::Error e = updater->CheckNotify()) {
      log::Error("updater: failed to handle notify", {{"error", e}});
    }
  };
  auto update = [updater] {
    if (common::Error e = updater->CheckUpdate()) {
      log::Error("updater: failed to handle update", {{"error", e}});
    }
  };
  return {framework::task::New(notify, period), framework::task::New(update, period)};
}

}  // namespace vlbodvar::internal::updater
