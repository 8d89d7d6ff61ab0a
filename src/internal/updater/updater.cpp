/*
 * Implements Updater with one Engine that fetches the manifest and the installed packages, works
 * out the changes with CalculateSystemState, and applies them through the installer or the
 * system's package tool. The two scheduled checks ask the scheduler first and stamp their date in
 * a record that the storage saves to the working directory. Requests skip the scheduler and use
 * the widest strategy the settings allow. Every change goes through RunUpdate, which reports the
 * plan, makes each change with progress events, reports the outcome and the versions, and then
 * hands the program's own package to the background starter. One mutex guards the record and its
 * saves.
 */
#include "internal/updater/updater.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/storage/storage.h"
#include "internal/updater/state.h"
#include "internal/updater/system_state.h"
#include "log/logger.h"
#include "utils/version/version.h"

namespace vlbodvar::internal::updater {
namespace {

// The manifest, the installed packages and what they call for.
struct State {
  // Kept beside the changes so that the version report built later reads the same manifest the
  // changes were worked out from.
  registry::ManifestPtr manifest;
  InstalledPackages installed;
  SystemState changes;
};

// The program's own package, remembered during a run and updated after it.
struct SelfUpdate {
  // With an empty path the system upgrades to `version`; otherwise the signed file at `path` is
  // installed.
  std::string version;
  std::string path;
};

class Engine final : public Updater {
 public:
  Engine(std::shared_ptr<registry::Registry> registry, std::shared_ptr<system::System> system,
         std::shared_ptr<framework::notification::Notification> notifier,
         std::shared_ptr<Publisher> publisher, scheduler::SchedulerPtr scheduler,
         installer::InstallerPtr installer, config::Service& settings, registry::Vessa vessa,
         const std::string& working_directory, common::ClockPtr clock,
         BackgroundStarter start_background)
      : registry_(std::move(registry)),
        system_(std::move(system)),
        notifier_(std::move(notifier)),
        publisher_(std::move(publisher)),
        scheduler_(std::move(scheduler)),
        installer_(std::move(installer)),
        settings_(settings),
        vessa_(std::move(vessa)),
        clock_(common::OrSystemClock(std::move(clock))),
        start_background_(std::move(start_background)),
        store_(framework::storage::NewCanonicalState(&data_, working_directory, kStateFileName)) {}

  // Reads the saved record into data_. NewUpdater calls it once, before the engine is handed out.
  common::Error Load() {
    std::lock_guard lock(mutex_);
    return store_->Load();
  }

  common::Error CheckNotify(std::stop_token stop) override {
    // The scheduler weighs the last notify date, the static time and the hour window. When it
    // answers false, the check ends without touching the date.
    if (!scheduler_->ShouldExecute(kNotifyAction, LastDate(&StorageData::LastNotifyDate),
                                   settings_.GetStaticNotifyTime(), settings_.GetMinNotifyHour(),
                                   settings_.GetMaxNotifyHour(), stop)) {
      return {};
    }
    const config::AutoUpdateStrategy strategy = settings_.GetAutoUpdateStrategy();
    // Only versions greater than the installed ones count here, the same rule CheckUpdate uses, so
    // users are told of what the update task would do.
    auto state = GetState(strategy, /*force=*/true, /*any_difference=*/false, stop);
    if (!state) return state.error();

    std::vector<Package> announced;
    if (!state->changes.Update.empty()) {
      // Example: the critical strategy gives the content Critical; recommended, latest or beta
      // give Auto.
      Notify(kPlannedUpdatesEvent,
             strategy == config::kStrategyCritical ? kContentCritical : kContentAuto);
    } else if (strategy == config::kStrategyCritical) {
      // Nothing critical is pending: tell the users once about newer recommended versions.
      SystemState recommended = CalculateSystemState(*state->manifest, state->installed,
                                                     config::kStrategyRecommended, vessa_, false);
      // Recommended is compared here with any_difference off. Example: KnownVersions holds app at
      // 1.2 and the manifest recommends 1.3, so the event goes out and 1.3 is stored. On the next
      // check 1.3 is already known, so nothing more is sent for it.
      if (HasUnknownVersion(recommended.Update)) {
        Notify(kAvailableUpdatesEvent, "");
        announced = std::move(recommended.Update);
      }
    }

    std::lock_guard lock(mutex_);
    // Only the available-updates branch fills announced, so planned-update notices leave
    // KnownVersions alone. The date is stamped even when nothing was sent.
    for (const Package& package : announced) data_.KnownVersions[package.Name] = package.Version;
    data_.LastNotifyDate = clock_->Now();
    return store_->Save();
  }

  common::Error CheckUpdate(std::stop_token stop) override {
    // Same gate as CheckNotify, using the update date and the update time window.
    if (!scheduler_->ShouldExecute(kUpdateAction, LastDate(&StorageData::LastUpdateDate),
                                   settings_.GetStaticUpdateTime(), settings_.GetMinUpdateTime(),
                                   settings_.GetMaxUpdateTime(), stop)) {
      return {};
    }
    auto state = GetState(settings_.GetAutoUpdateStrategy(), /*force=*/true,
                          /*any_difference=*/false, stop);
    if (!state) return state.error();
    log::Debugf("updater: Update with {} updates and {} uninstalls", state->changes.Update.size(),
                state->changes.Uninstall.size());
    // A failed or stopped run leaves the date alone, so the scheduler offers the action again.
    if (common::Error e = RunUpdate(state->changes, nullptr, /*allow_downgrade=*/false, stop)) {
      return e;
    }

    // Reached only after a run that returned no error, which includes a run with nothing to do.
    std::lock_guard lock(mutex_);
    data_.LastUpdateDate = clock_->Now();
    return store_->Save();
  }

  bool IsInstalled(const std::string& name) override {
    std::lock_guard lock(mutex_);
    // InstalledApps holds only what Track recorded, not every package on the system.
    return data_.InstalledApps.contains(name);
  }

  common::Error ManualUpdate(const bus::ZentMessage& request) override {
    log::Trace("updater: Executing manual update");
    // any_difference makes a differing older version count, and the run may downgrade. Example:
    // installed 2.0 and offered 1.9 becomes an update here but not in CheckUpdate.
    auto state = GetState(ManualStrategy(), /*force=*/true, /*any_difference=*/true);
    if (!state) return state.error();
    log::Debugf("updater: Manual update with {} updates and {} uninstalls",
                state->changes.Update.size(), state->changes.Uninstall.size());
    return RunUpdate(state->changes, &request, /*allow_downgrade=*/true);
  }

  common::Error PublishVersionReport(bool force, const bus::ZentMessage* request) override {
    log::Trace("updater: Executing manual report");
    // force comes from the caller; RunUpdate passes false after each completed run.
    auto state = GetState(ManualStrategy(), force, /*any_difference=*/true);
    if (!state) return state.error();
    return publisher_->SendVersionReport(
        BuildVersionReport(*state->manifest, state->installed, state->changes), request);
  }

  common::Error UpdatePackage(const common::PackageName& name,
                              const bus::ZentMessage& request) override {
    log::Trace("updater: Executing update package");
    const config::AutoUpdateStrategy strategy = ManualStrategy();
    // Reads the manifest directly rather than through GetState, since only one entry matters and
    // installed versions are not compared.
    auto manifest = registry_->GetManifest(/*force=*/true);
    if (!manifest) return manifest.error();
    const registry::Package* entry = nullptr;
    // The first entry with a matching name wins.
    for (const registry::Package& candidate : (*manifest)->Packages) {
      if (candidate.Name == name.str()) {
        entry = &candidate;
        break;
      }
    }
    // Each refusal below returns no error; the first three also leave a debug line.
    if (entry == nullptr) {
      log::Debugf("updater: package '{}' not found in the manifest", name.str());
      return {};
    }
    if (!registry::IsAllowed(*entry, vessa_)) {
      log::Debugf("updater: package '{}' is not allowed", name.str());
      return {};
    }
    if (entry->Directive == registry::kDirectiveUninstall) {
      log::Debugf("updater: package '{}' is meant to be uninstalled", name.str());
      return {};
    }
    // When the manual strategy offers no version, there is nothing to do.
    std::optional<Package> package = GetPackage(*entry, strategy);
    if (!package) return {};
    log::Debugf("updater: updating package '{}'", name.str());
    // Sending a one-item state through RunUpdate gives this single install the same reports,
    // tracking and self-update handling as a full run.
    SystemState state;
    state.Update.push_back(std::move(*package));
    return RunUpdate(state, &request, /*allow_downgrade=*/true);
  }

 private:
  // Takes a pointer to one of the two optional dates. A date never stored reads as the clock's
  // epoch.
  std::chrono::system_clock::time_point LastDate(
      std::optional<std::chrono::system_clock::time_point> StorageData::*date) {
    std::lock_guard lock(mutex_);
    return (data_.*date).value_or(std::chrono::system_clock::time_point());
  }

  // Requests name the widest strategy the settings allow: beta when chosen, else latest.
  config::AutoUpdateStrategy ManualStrategy() const {
    // Example: settings on beta give beta; critical, recommended or latest all give latest.
    return settings_.GetAutoUpdateStrategy() == config::kStrategyBeta ? config::kStrategyBeta
                                                                      : config::kStrategyLatest;
  }

  common::Result<State> GetState(const config::AutoUpdateStrategy& strategy, bool force,
                                 bool any_difference, const std::stop_token& stop = {}) {
    // The default stop token can never be requested, so request paths are never cut short by a
    // stop.
    auto manifest = registry_->GetManifest(force, stop);
    if (!manifest) return manifest.error();
    auto installed = system_->GetInstalledPackages();
    if (!installed) return installed.error();
    // changes is filled after the struct is built, so the calculation reads the moved-in installed
    // map and not the emptied local.
    State state{*manifest, std::move(*installed), {}};
    state.changes =
        CalculateSystemState(*state.manifest, state.installed, strategy, vessa_, any_difference);
    return state;
  }

  // True when a package is not yet known or is newer than the version last announced.
  bool HasUnknownVersion(const std::vector<Package>& packages) {
    std::lock_guard lock(mutex_);
    for (const Package& package : packages) {
      // A package absent from KnownVersions counts as new; an equal or older version does not.
      const auto known = data_.KnownVersions.find(package.Name);
      if (known == data_.KnownVersions.end() ||
          utils::version::IsGreater(package.Version, known->second)) {
        return true;
      }
    }
    return false;
  }

  // A failed notification is logged; it changes no outcome.
  void Notify(const std::string& event_name, const std::string& content) {
    framework::notification::Event event;
    event.EventName = event_name;
    event.MessageContent = content;
    if (common::Error e = notifier_->Event(event)) {
      log::Error(fmt::format("updater: failed to send '{}-{}' notification", event_name, content),
                 {{"error", e}});
      return;
    }
    log::Debugf("updater: sent '{}-{}' notification", event_name, content);
  }

  // Records that this updater installed (true) or removed (false) the package.
  void Track(const std::string& name, bool installed, bool& changed) {
    std::lock_guard lock(mutex_);
    // Insert and erase report whether the set really changed. Example: installing an app that is
    // already recorded leaves changed as it was, so no save follows.
    const bool inserted_or_erased =
        installed ? data_.InstalledApps.insert(name).second : data_.InstalledApps.erase(name) > 0;
    changed = changed || inserted_or_erased;
  }

  common::Error InstallFromArchive(const Package& package, bool allow_downgrade,
                                   const std::stop_token& stop) {
    // A name that does not parse as a PackageName is returned as that change's failure.
    auto name = common::PackageName::Parse(package.Name);
    if (!name) return name.error();
    return system_->InstallPackage(*name, package.Version, allow_downgrade, stop);
  }

  common::Error Uninstall(const std::string& package, const std::stop_token& stop) {
    auto name = common::PackageName::Parse(package);
    if (!name) return name.error();
    return system_->UninstallPackage(*name, stop);
  }

  // Makes the changes in order, reporting before and after; each failure is counted and kept,
  // and the run goes on. Returns the kept failures joined. A stop of the program ends the run
  // between two changes: the package tool running then gets a few seconds to finish before the
  // runner ends it (dpkg recovers from that on its next run, and the stop stays inside the task
  // manager's bound), the rest is left for the next run, and neither the version report (which
  // may wait for the cloud) nor the program's own update is started.
  common::Error RunUpdate(const SystemState& state, const bus::ZentMessage* request,
                          bool allow_downgrade, const std::stop_token& stop = {}) {
    // Uninstalls are counted together with updates. Example: 2 updates and 1 uninstall give 3
    // planned changes.
    const int planned = static_cast<int>(state.Update.size() + state.Uninstall.size());
    // An empty plan sends no reports at all, not even the version report.
    if (planned == 0) return {};
    if (common::Error e =
            publisher_->SendUpdateReport(UpdateReport{kStagePlanned, planned, 0, 0, ""}, request)) {
      log::Warn("updater: failed to send planned update report", {{"error", e}});
    }

    int succeeded = 0;
    int failed = 0;
    std::vector<common::Error> errors;
    bool store_changed = false;
    bool archive_updated = false;
    std::optional<SelfUpdate> self;
    // Counts the changes begun, the program's own package included, so the stop message can give
    // how many were never begun.
    size_t started = 0;
    // Checked before each change. Example: 3 planned and a stop seen after 2 have begun gives
    // "stopped before 1 of 3 planned changes".
    const auto stopped = [&] {
      if (!stop.stop_requested()) return false;
      errors.push_back(common::Errorf("updater: stopped before {} of {} planned changes",
                                      static_cast<size_t>(planned) - started, planned));
      return true;
    };
    // Returns true on success, so the caller tracks only changes that actually happened.
    const auto outcome = [&](const common::Error& e) {
      if (e) {
        ++failed;
        errors.push_back(e);
      } else {
        ++succeeded;
      }
      return !e;
    };

    bool interrupted = false;
    for (const Package& package : state.Update) {
      if ((interrupted = stopped())) break;
      ++started;
      // The program's own package is only remembered here and counts as neither a success nor a
      // failure.
      if (package.Name == system::kSelfPackage) {
        self = SelfUpdate{package.Version, package.Path};
        continue;
      }
      Announce(Progress{package.Name, package.Version, kActionInstall, kProgressStarted, ""},
               request);
      common::Error result;
      // A path means a signed file to install; without one, the version comes from the system's
      // package archive.
      if (!package.Path.empty()) {
        result = installer_->InstallSigned(package.Name, package.Path, stop);
      } else {
        // Refreshed at most once per run once a refresh succeeds. After a failed refresh the
        // install is still tried against the archive as it stands.
        if (!archive_updated) {
          // Not counted as a change; the next archive package tries again.
          if (common::Error e = system_->UpdateArchive(stop)) {
            errors.push_back(e);
          } else {
            archive_updated = true;
          }
        }
        result = InstallFromArchive(package, allow_downgrade, stop);
      }
      AnnounceEnd(Progress{package.Name, package.Version, kActionInstall, "", ""}, result, request);
      // A failed install leaves InstalledApps as it was.
      if (outcome(result)) Track(package.Name, true, store_changed);
    }
    for (const std::string& name : state.Uninstall) {
      // The first test skips stopped() when the update loop already broke, so the stop error is
      // added only once.
      if (interrupted || (interrupted = stopped())) break;
      ++started;
      Announce(Progress{name, "", kActionUninstall, kProgressStarted, ""}, request);
      const common::Error result = Uninstall(name, stop);
      AnnounceEnd(Progress{name, "", kActionUninstall, "", ""}, result, request);
      if (outcome(result)) Track(name, false, store_changed);
    }

    common::Error joined = common::Error::Join(errors);
    // The executed report carries the success and failure counts and the joined message, which is
    // empty when the join holds no error.
    if (common::Error e = publisher_->SendUpdateReport(
            UpdateReport{kStageExecuted, 0, succeeded, failed, joined ? joined.Message() : ""},
            request)) {
      log::Warn("updater: failed to send executed update report", {{"error", e}});
    }
    // After a stop the version report is skipped; otherwise it is sent with force off, answering
    // the same request.
    if (interrupted) {
      log::Info("updater: update run stopped", {{"error", joined}});
    } else if (common::Error e = PublishVersionReport(false, request)) {
      log::Warn("updater: failed to send manual report", {{"error", e}});
    }
    // Saved once, at the end, and only when Track changed the set; this happens even after a stop.
    if (store_changed) {
      std::lock_guard lock(mutex_);
      if (common::Error e = store_->Save()) {
        log::Warn("updater: failed to save storage", {{"error", e}});
      }
    }
    // Started last, so every other change and report is done before the program's own package is
    // replaced; skipped after a stop.
    if (self && !interrupted) StartSelfUpdate(*self);
    return joined;
  }

  // One line in the log and one progress event per stage of a change. A lost event changes
  // nothing: the update reports carry the run's outcome.
  void Announce(const Progress& progress, const bus::ZentMessage* request) {
    // Example: an install of app 1.2 logs "updater: <action> app 1.2: <stage>". An uninstall has
    // no version, so no extra space is added.
    const std::string version = progress.Version.empty() ? "" : " " + progress.Version;
    const std::string text = fmt::format("updater: {} {}{}: {}", progress.Action, progress.Name,
                                         version, progress.Stage);
    if (progress.Error.empty()) {
      log::Info(text);
    } else {
      log::Info(text, {{"error", common::Error(progress.Error)}});
    }
    if (common::Error e = publisher_->SendProgress(progress, request)) {
      log::Debug("updater: failed to send progress", {{"error", e}});
    }
  }

  void AnnounceEnd(Progress progress, const common::Error& result,
                   const bus::ZentMessage* request) {
    // Takes the progress by copy and fills in stage and error from the result, so callers build
    // one Progress for both ends of a change.
    progress.Stage = result ? kProgressFailed : kProgressDone;
    progress.Error = result ? result.Message() : "";
    Announce(progress, request);
  }

  // Replaces the program's own package; may end this process. Not waited for.
  void StartSelfUpdate(const SelfUpdate& self) {
    // The job holds its own copies of the installer and system pointers and of self, so it needs
    // nothing from the engine while it runs.
    auto installer = installer_;
    auto system = system_;
    start_background_([installer, system, self] {
      // No stop token is passed, so a stop does not cut this install short.
      common::Error e = self.path.empty()
                            ? system->SelfUpgrade(self.version)
                            : installer->InstallSigned(system::kSelfPackage, self.path);
      if (e) log::Error("updater: failed to update the program's own package", {{"error", e}});
    });
  }

  const std::shared_ptr<registry::Registry> registry_;
  const std::shared_ptr<system::System> system_;
  const std::shared_ptr<framework::notification::Notification> notifier_;
  const std::shared_ptr<Publisher> publisher_;
  const scheduler::SchedulerPtr scheduler_;
  const installer::InstallerPtr installer_;
  // Held by reference and read on each check, so changed settings apply from the next run.
  config::Service& settings_;
  const registry::Vessa vessa_;
  const common::ClockPtr clock_;
  const BackgroundStarter start_background_;

  // Guards data_ while it is read, changed or saved.
  std::mutex mutex_;
  // Last notify and update dates, announced versions, and the apps this updater installed; store_
  // saves it.
  StorageData data_;
  std::unique_ptr<framework::storage::Storage<StorageData>> store_;
};

}  // namespace

BackgroundStarter OwnedThreadStarter() {
  // One job at a time on a thread the starter owns; the last copy of the starter (held by the
  // updater) joins it, so a stop waits for a package install instead of cutting it short.
  struct Holder {
    std::mutex mu;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    ~Holder() {
      if (thread.joinable()) thread.join();
    }
  };
  auto holder = std::make_shared<Holder>();
  return [holder](std::function<void()> job) {
    std::lock_guard lock(holder->mu);
    // A joinable thread whose done flag is still false is a job still running. A finished thread
    // is joined before the next job starts.
    if (holder->thread.joinable()) {
      if (!holder->done->load()) {
        log::Warn("updater: a background task is still running, skipping the new one");
        return;
      }
      holder->thread.join();
    }
    // A fresh flag for each job. The flag is stored right after the thread, both under mu, so the
    // next call always finds the flag of the thread it sees.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      holder->thread = std::thread([job = std::move(job), done] {
        job();
        done->store(true);
      });
      holder->done = std::move(done);
    } catch (const std::system_error& e) {
      log::Error("updater: cannot start a background task", {{"error", common::Error(e.what())}});
    }
  };
}

common::Result<std::shared_ptr<Updater>> NewUpdater(
    std::shared_ptr<registry::Registry> registry, std::shared_ptr<system::System> system,
    std::shared_ptr<framework::notification::Notification> notifier,
    std::shared_ptr<Publisher> publisher, scheduler::SchedulerPtr scheduler,
    installer::InstallerPtr installer, config::Service& settings, registry::Vessa vessa,
    const std::string& working_directory, common::ClockPtr clock,
    BackgroundStarter start_background) {
  auto engine = std::make_shared<Engine>(
      std::move(registry), std::move(system), std::move(notifier), std::move(publisher),
      std::move(scheduler), std::move(installer), settings, std::move(vessa), working_directory,
      std::move(clock), std::move(start_background));
  // A load failure drops the engine, and the caller gets only the error.
  if (common::Error e = engine->Load()) return e;
  return std::shared_ptr<Updater>(std::move(engine));
}

}  // namespace vlbodvar::internal::updater
