#pragma once

// The updater engine: keeps the maker's packages in line with the package manifest under the
// hub's update strategy. It notifies users of pending updates, applies them (on its own schedule
// or on request), reports every run before and after, and reports installed and available
// versions. The program's own package is always changed last, in the background, because
// installing it replaces the running program.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "bus/zent_message.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/package_name.h"
#include "common/result.h"
#include "framework/notification/notification.h"
#include "internal/config/service.h"
#include "internal/installer/installer.h"
#include "internal/registry/registry.h"
#include "internal/scheduler/scheduler.h"
#include "internal/system/system.h"
#include "internal/updater/publisher.h"

namespace vlbodvar::internal::updater {

// Scheduler action names.
inline constexpr const char* kNotifyAction = "notify";
inline constexpr const char* kUpdateAction = "update";
// Notification event names and contents.
inline constexpr const char* kPlannedUpdatesEvent = "planned_updates";
inline constexpr const char* kAvailableUpdatesEvent = "available_updates";
inline constexpr const char* kContentCritical = "Critical";
inline constexpr const char* kContentAuto = "Auto";

class Updater {
 public:
  virtual ~Updater() = default;
  // The notify task: once a day, tells the users of pending updates. A request of `stop` ends
  // any wait for the cloud at once.
  virtual common::Error CheckNotify(std::stop_token stop = {}) = 0;
  // The update task: once a day, applies the pending updates. A request of `stop` ends any wait
  // for the cloud at once, and a run in progress ends after the change it is making.
  virtual common::Error CheckUpdate(std::stop_token stop = {}) = 0;
  // Whether this updater installed the package and has not removed it since.
  virtual bool IsInstalled(const std::string& name) = 0;
  // Installs every version that differs from the installed one, older ones included.
  virtual common::Error ManualUpdate(const bus::ZentMessage& request) = 0;
  // Sends the installed and available versions; `request` is the message answered, or null.
  virtual common::Error PublishVersionReport(bool force, const bus::ZentMessage* request) = 0;
  // Installs the version the manifest offers for one package, whatever is installed.
  virtual common::Error UpdatePackage(const common::PackageName& name,
                                      const bus::ZentMessage& request) = 0;
};

// Runs a job without waiting for it. The update of the program's own package goes through it.
using BackgroundStarter = std::function<void(std::function<void()> job)>;

// One job at a time on a thread of its own, joined when the last copy of the starter goes; a
// job that comes while one still runs, or whose thread cannot be made, is logged and dropped.
BackgroundStarter OwnedThreadStarter();

// Loads updater.json from `working_directory` (a missing file is an empty state); fails when it
// cannot be loaded. `settings` must outlive the updater.
common::Result<std::shared_ptr<Updater>> NewUpdater(
    std::shared_ptr<registry::Registry> registry, std::shared_ptr<system::System> system,
    std::shared_ptr<framework::notification::Notification> notifier,
    std::shared_ptr<Publisher> publisher, scheduler::SchedulerPtr scheduler,
    installer::InstallerPtr installer, config::Service& settings, registry::Vessa vessa,
    const std::string& working_directory, common::ClockPtr clock = nullptr,
    BackgroundStarter start_background = OwnedThreadStarter());

}  // namespace vlbodvar::internal::updater
