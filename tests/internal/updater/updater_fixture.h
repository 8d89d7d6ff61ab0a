/*
 * Builds the updater engine for tests over a real System that runs commands through a scripted
 * executor and reads a package status file in a temporary work directory. The real notification
 * sender and report publisher write to a fake bus, and fakes stand in for the registry, scheduler
 * and installer. A test scripts the manifest, the installed packages and the failing commands,
 * calls the engine, then reads back the commands run, the messages sent and the stored state.
 * Background jobs are only queued, so a test runs them itself. Calling Start again builds a fresh
 * engine over the same work directory, which models a restart.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/zent_message.h"
#include "framework/notification/notification.h"
#include "internal/config/service.h"
#include "internal/installer/installer.h"
#include "internal/registry/registry.h"
#include "internal/scheduler/scheduler.h"
#include "internal/system/system.h"
#include "internal/updater/publisher.h"
#include "internal/updater/updater.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/fake_executor.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::updater {

using namespace std::chrono_literals;
using Call = testing::FakeExecutor::Call;

// Serves a manifest set by the test; records each request's force flag.
class FakeRegistry final : public registry::Registry {
 public:
  // The force flag is recorded before the stop check, so a stopped request still shows in
  // Forces(). A stop wins over a failure set by Fail; otherwise every caller gets the same shared
  // manifest until UpdateManifest swaps it.
  common::Result<registry::ManifestPtr> GetManifest(bool force, std::stop_token stop) override {
    std::lock_guard lock(mutex_);
    forces_.push_back(force);
    if (stop.stop_requested()) return common::Error(registry::kStoppedError);
    if (error_) return error_;
    return manifest_;
  }
  common::Error UpdateManifest(registry::Manifest manifest) override {
    std::lock_guard lock(mutex_);
    // Swaps in a new pointer instead of editing the old manifest, so a manifest already handed to
    // the engine keeps its contents.
    manifest_ = std::make_shared<const registry::Manifest>(std::move(manifest));
    return {};
  }
  std::vector<framework::router::Routing> Route() override { return {}; }

  // An empty Error clears the failure, because GetManifest returns error_ only when it is set;
  // tests call Fail({}) to do this.
  void Fail(common::Error error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::vector<bool> Forces() const {
    std::lock_guard lock(mutex_);
    return forces_;
  }

 private:
  mutable std::mutex mutex_;
  registry::ManifestPtr manifest_ = std::make_shared<const registry::Manifest>();
  common::Error error_;
  std::vector<bool> forces_;
};

// Says whether an action is due; records what it was asked.
class FakeScheduler final : public scheduler::Scheduler {
 public:
  // The arguments of one ShouldExecute call, kept so tests can check the name and the window the
  // engine derived from its settings.
  struct Asked {
    std::string name;
    std::chrono::system_clock::time_point last_run;
    std::chrono::nanoseconds static_offset, min, max;
  };
  // Every call is recorded, including one answered as not due. The same answer is given for every
  // action name, and tests flip due between calls.
  bool ShouldExecute(std::string_view name, std::chrono::system_clock::time_point last_run,
                     std::chrono::nanoseconds static_offset, std::chrono::nanoseconds min,
                     std::chrono::nanoseconds max, std::stop_token) override {
    std::lock_guard lock(mutex_);
    asked.push_back(Asked{std::string(name), last_run, static_offset, min, max});
    return due;
  }
  std::mutex mutex_;
  bool due = true;
  std::vector<Asked> asked;
};

// Records signed installs as "name path"; fails the names given.
class FakeInstaller final : public installer::Installer {
 public:
  // The call is recorded before the failure lookup, so failed installs still appear in calls; a
  // name missing from failures succeeds with an empty Error.
  common::Error InstallSigned(const std::string& name, const std::string& path,
                              std::stop_token) override {
    std::lock_guard lock(mutex_);
    calls.push_back(name + " " + path);
    const auto failure = failures.find(name);
    return failure != failures.end() ? failure->second : common::Error();
  }
  std::mutex mutex_;
  std::vector<std::string> calls;
  std::map<std::string, common::Error> failures;
};

// The versions a manifest entry offers: Offer().Latest("1.0").LatestPath("pool/a.deb").
struct Offer {
// Defines one chaining setter per registry::Updates field that stores the string into the field of
// the same name and returns *this; fields left unset keep their defaults.
#define VLB_OFFER_FIELD(field)        \
  Offer& field(std::string value) {   \
    updates.field = std::move(value); \
    return *this;                     \
  }
  VLB_OFFER_FIELD(Critical)
  VLB_OFFER_FIELD(Recommended)
  VLB_OFFER_FIELD(Latest)
  VLB_OFFER_FIELD(LatestPath)
  VLB_OFFER_FIELD(Beta)
  VLB_OFFER_FIELD(BetaPath)
#undef VLB_OFFER_FIELD
  operator registry::Updates() const {
    return updates;
  }  // NOLINT(google-explicit-constructor)
  registry::Updates updates;
};

// Manifest entry shorthand.
inline registry::Package Entry(std::string name, registry::Updates updates,
                               std::string directive = "", std::vector<std::string> disallowed = {},
                               bool hidden = false) {
  // Directive, disallowed hub models and hidden default to empty, none and false. Tests pass
  // "install" or "uninstall" as the directive, and "1v0" to exclude the model the fixture gives
  // the engine.
  registry::Package entry;
  entry.Name = std::move(name);
  entry.Updates = std::move(updates);
  entry.Directive = std::move(directive);
  entry.DisallowedVessas = std::move(disallowed);
  entry.Hidden = hidden;
  return entry;
}

// One message the engine sent, as its type and JSON value.
struct Sent {
  std::string topic;
  std::string type;
  // The payload as JSON: a JSON value as sent, or a string map's entries copied into an object.
  common::Json value;
};

// The engine over a real System on a scripted command runner and a package database file, the
// real notification sender and report publisher on a fake bus, and fakes of the registry,
// scheduler and installer. The hub model is "1v0".
class UpdaterTest : public ::testing::Test {
 protected:
  // A fixed day for the fake clock, so stored dates do not depend on wall time; the constructor
  // starts the clock three hours into it.
  static constexpr std::chrono::sys_days kToday{std::chrono::year(2024) / 5 / 1};

  // config.json must hold the critical strategy before Service loads it, and a falsy Load result
  // means success. exit_process only counts, so the self-upgrade path shows in exits_ without
  // ending the test. Installed({}) leaves an empty status file that the package database can read.
  UpdaterTest() : clock_(std::make_shared<testing::FakeClock>(kToday + 3h)) {
    conf_.Write("config.json", R"({"registry": {"auto_update_strategy": "critical"}})");
    settings_ = std::make_unique<config::Service>(conf_ / "", work_ / "");
    EXPECT_FALSE(settings_->Load());
    system::SystemOptions options;
    options.status_file = work_ / "status";
    options.update_log_file = work_ / "update.log";
    options.exit_process = [this] { ++exits_; };
    system_ = system::NewSystem(tools_, options);
    Installed({});
  }

  void SetUp() override { Start(); }

  // Builds the engine, over the fake registry unless another one is given.
  void Start(std::shared_ptr<registry::Registry> registry = nullptr) {
    // Jobs for the background runner are pushed onto background_ instead of being run. The sender
    // and publisher are made on the bus_ of this moment, so a test that swaps bus_ must call Start
    // again. If the build fails, the fatal assertion returns from Start only and updater_ keeps
    // the previous engine.
    auto updater =
        NewUpdater(registry ? std::move(registry) : registry_, system_,
                   framework::notification::NewNotification(bus_), NewPublisher(bus_), scheduler_,
                   installer_, *settings_, "1v0", work_ / "", clock_,
                   [this](std::function<void()> job) { background_.push_back(std::move(job)); });
    ASSERT_TRUE(updater) << updater.error().Message();
    updater_ = *updater;
  }

  // Changes the strategy in the settings the engine was built with; tests switch it without
  // restarting the engine.
  void Strategy(const std::string& strategy) {
    ASSERT_FALSE(settings_->SetAutoUpdateStrategy(strategy));
  }

  void Manifest(std::vector<registry::Package> packages) {
    registry_->UpdateManifest(registry::Manifest{std::move(packages)});
  }

  // The package database: name -> version, all of them the maker's.
  void Installed(const std::map<std::string, std::string>& packages) {
    // Replaces the whole status file with one installed stanza per entry; an empty map leaves an
    // empty file.
    std::string status;
    for (const auto& [name, version] : packages) {
      status += "Package: " + name + "\nStatus: install ok installed\nVersion: " + version +
                "\nMaintainer: Veltro <dev@veltro.io>\nDescription: test package\n\n";
    }
    work_.Write("status", status);
  }

  // Makes every run of a command line that starts with `prefix` fail.
  void FailCommand(std::vector<std::string> prefix, const std::string& output = "E: failed") {
    // Prefixes add up: the responder is replaced on each call but scans all of failing_, though it
    // returns only the newest output. Matching is by prefix, so failing AptInstall("bravo=2.0")
    // also fails the same call with --allow-downgrades appended.
    failing_.push_back(std::move(prefix));
    runner_.SetResponder([this, output](const Call& call) -> command::Output {
      for (const auto& failing : failing_) {
        if (call.size() >= failing.size() &&
            std::equal(failing.begin(), failing.end(), call.begin())) {
          return {output, common::Error("exit status 100")};
        }
      }
      return {};
    });
  }

  static Call AptInstall(const std::string& target, bool downgrade = false) {
    Call call{"sudo", "-n", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", target};
    // The flag goes last, so a prefix built without it still matches the downgrading call.
    if (downgrade) call.push_back("--allow-downgrades");
    return call;
  }
  static Call AptUpdate() { return {"sudo", "-n", "/usr/bin/apt-get", "update"}; }
  static Call Purge(const std::string& name) {
    return {"sudo", "-n", "/usr/share/veltro/vlbodvar/vl-dpkg", "-P", name};
  }

  // The messages sent, without the progress events (ProgressEvents() has those).
  std::vector<Sent> SentMessages() const {
    // Progress events are skipped. A JSON payload is copied, a string map's entries are merged
    // into it, and any other payload becomes a default Json.
    std::vector<Sent> out;
    for (const auto& s : bus_->SentMessages()) {
      if (s.msg.Type == kProgressType) continue;
      const auto* json = std::get_if<common::Json>(&s.msg.Value);
      common::Json value = json ? *json : common::Json();
      if (const auto* map = std::get_if<bus::StrMap>(&s.msg.Value)) {
        for (const auto& [k, v] : *map) value[k] = v;
      }
      out.push_back(Sent{s.topic, s.msg.Type, value});
    }
    return out;
  }
  std::vector<std::string> SentTypes() const {
    std::vector<std::string> types;
    for (const auto& s : SentMessages()) types.push_back(s.type);
    return types;
  }
  std::vector<common::Json> Reports(const std::string& type) const {
    std::vector<common::Json> out;
    for (const auto& s : SentMessages()) {
      if (s.type == type) out.push_back(s.value);
    }
    return out;
  }
  // "EventName-MessageContent" of every notification.
  std::vector<std::string> Notifications() const {
    // Both fields must hold strings; the content may be empty, which gives texts like
    // "available_updates-".
    std::vector<std::string> out;
    for (const auto& s : SentMessages()) {
      if (s.type == framework::notification::kNotificationType) {
        out.push_back(s.value["EventName"].get<std::string>() + "-" +
                      s.value["MessageContent"].get<std::string>());
      }
    }
    return out;
  }
  // Each progress event as "action name version: stage [error]", with its topic and the request
  // it names (its "request_uid" property).
  struct ProgressEvent {
    std::string topic;
    std::string request_uid;
    std::string text;
  };
  // Each event must carry no correlation ID. A missing property gives an empty request_uid, and a
  // payload that is not JSON gives a placeholder so the comparison fails readably. The version is
  // left out when empty and the error follows a space, e.g. "uninstall old: started".
  std::vector<ProgressEvent> ProgressEvents() const {
    std::vector<ProgressEvent> out;
    for (const auto& s : bus_->SentMessages()) {
      if (s.msg.Type != kProgressType) continue;
      EXPECT_TRUE(s.msg.CorrelationID.empty()) << "a peer would take it for its answer";
      std::string request_uid;
      if (s.msg.Properties) {
        auto it = s.msg.Properties->find(kProgressRequestProperty);
        if (it != s.msg.Properties->end()) request_uid = it->second;
      }
      const auto* json = std::get_if<common::Json>(&s.msg.Value);
      if (json == nullptr) {
        out.push_back({s.topic, request_uid, "<not an object>"});
        continue;
      }
      const std::string version = (*json)["version"].get<std::string>();
      std::string text =
          (*json)["action"].get<std::string>() + " " + (*json)["name"].get<std::string>() +
          (version.empty() ? "" : " " + version) + ": " + (*json)["stage"].get<std::string>();
      if (!(*json)["error"].get<std::string>().empty()) {
        text += " " + (*json)["error"].get<std::string>();
      }
      out.push_back({s.topic, request_uid, text});
    }
    return out;
  }
  static common::Json Report(const char* stage, int planned, int success, int failed,
                             const std::string& errors) {
    return common::Json{{"Stage", stage},
                        {"PlannedCnt", planned},
                        {"SuccessCnt", success},
                        {"FailedCnt", failed},
                        {"Errors", errors}};
  }
  common::Json Stored() const {
    auto parsed = common::ParseJson(work_.Read("updater.json"));
    return parsed ? *parsed : common::Json();
  }

  // work_ holds the engine's state file, status file and update log; conf_ holds config.json.
  testing::TempDir work_, conf_;
  std::shared_ptr<testing::FakeClock> clock_;
  std::unique_ptr<config::Service> settings_;
  testing::FakeExecutor runner_;
  // Built over runner_, which is declared above it and so is constructed first.
  packages::PackageTools tools_{runner_};
  std::shared_ptr<system::System> system_;
  int exits_ = 0;
  std::vector<std::vector<std::string>> failing_;
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  std::shared_ptr<FakeScheduler> scheduler_ = std::make_shared<FakeScheduler>();
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  // Jobs the engine handed to its background runner, run by tests in the order queued.
  std::vector<std::function<void()>> background_;
  std::shared_ptr<Updater> updater_;
};

}  // namespace vlbodvar::internal::updater
