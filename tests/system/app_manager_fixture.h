#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_executor.h"
#include "support/temp_dir.h"
#include "system/app_manager.h"

namespace vlbodvar::system::test {

using Call = std::vector<std::string>;

// A name the test knows to be valid.
inline common::PackageName Name(const std::string& text) {
  auto name = common::PackageName::Parse(text);
  if (!name.ok()) throw std::invalid_argument(name.error().Message());
  return name.value();
}

// A package database with system packages, maker's packages (by maintainer, homepage and
// description) and foreign ones.
inline constexpr const char* kStatusFile = R"(Package: bexmo
Status: install ok installed
Maintainer: Veltro Team <dev@veltro.example>
Version: 1.0.0
Description: bexmo adapter

Package: tolvan
Status: install ok installed
Version: 2.0
Description: home automation core

Package: curl
Status: install ok installed
Version: 7.0
Description: transfer tool

Package: zentui
Status: deinstall ok config-files
Version: 3.0

Package: capsy
Maintainer: Veltro Inc
Version: 1
Description: Brondex capitals do not count

Package: brondexthing
Version: 0.1
Description: made by
 brondex

Package: hpage
Homepage: https://veltro.example/hpage
Version: 1
)";

inline constexpr const char* kUpgradable =
    "Listing...\n"
    "tolvan/unknown 2.1 armhf [upgradable from: 2.0]\n"
    "curl/unknown 7.1 armhf [upgradable from: 7.0]\n";

class FakeUpdater final : public InstalledPackageQuery {
 public:
  explicit FakeUpdater(std::set<std::string> installed) : installed_(std::move(installed)) {}
  bool IsInstalled(const std::string& name) override { return installed_.count(name) > 0; }

 private:
  std::set<std::string> installed_;
};

// An app manager over a temporary working directory, a fake executor that answers the
// upgradable listing, systemctl status texts and scripted failures, and an optional updater.
class AppManagerFixture {
 public:
  // 2024-05-01T12:03:09Z
  static constexpr std::chrono::seconds kNow{1714564989};

  explicit AppManagerFixture(std::string inventory = "", bool with_updater = true,
                             const std::string& inventory_name = "installed_apps.json")
      : clock_(std::make_shared<testing::FakeClock>(common::Clock::TimePoint(kNow))),
        updater_({"upd-app"}) {
    dir_.Write("status", kStatusFile);
    if (!inventory.empty()) dir_.Write("installed_apps.json", inventory);
    executor_.SetResponder([this](const Call& call) { return Answer(call); });
    AppManagerOptions options;
    options.installed_apps_file = dir_ / inventory_name;
    options.clock = clock_;
    options.dpkg_status_file = dir_ / "status";
    manager_ = NewAppManager(executor_, tools_, with_updater ? &updater_ : nullptr, options);
  }
  ~AppManagerFixture() {
    if (manager_) manager_->WaitForBackgroundWork();
  }

  AppManager& manager() { return *manager_; }
  testing::FakeExecutor& executor() { return executor_; }
  packages::PackageTools& tools() { return tools_; }
  const testing::TempDir& dir() const { return dir_; }
  const std::shared_ptr<testing::FakeClock>& clock() const { return clock_; }

  // Calls that fail with "exit status 1" (matched on the whole argument list).
  std::set<Call> failing;
  // systemctl status texts by unit name.
  std::map<std::string, std::string> status_texts;
  // Unit Ids by name for "systemctl show -p Id"; other names are their own ".service" unit.
  std::map<std::string, std::string> unit_ids = {{"sshd", "ssh.service"}};
  // Runs first on every call (tests block calls with it); set before the call is made.
  std::function<void(const Call&)> hook;

  // The runs other than the upgradable listing and the unit lookups, after background work has
  // ended.
  std::vector<Call> Runs() {
    manager_->WaitForBackgroundWork();
    std::vector<Call> runs;
    for (auto& call : executor_.Calls()) {
      if (call.front() != "/usr/bin/apt" && !IsUnitLookup(call)) runs.push_back(call);
    }
    return runs;
  }
  static bool IsUnitLookup(const Call& call) {
    return call.size() == 7 && call[0] == "/bin/systemctl" && call[1] == "show";
  }

 private:
  command::Output Answer(const Call& call) {
    if (hook) hook(call);
    if (call == Call{"/usr/bin/apt", "list", "--upgradable"}) return {kUpgradable, {}};
    if (failing.count(call) > 0) return {"it went wrong\n", common::Error("exit status 1")};
    if (IsUnitLookup(call)) {
      auto it = unit_ids.find(call[6]);
      return {(it != unit_ids.end() ? it->second : call[6] + ".service") + "\n", {}};
    }
    if (call.size() == 4 && call[1] == "/bin/systemctl" && call[2] == "status") {
      auto it = status_texts.find(call[3]);
      if (it != status_texts.end()) return {it->second, common::Error("exit status 3")};
    }
    return {"done\n", {}};
  }

  testing::TempDir dir_;
  testing::FakeExecutor executor_;
  packages::PackageTools tools_{executor_};
  std::shared_ptr<testing::FakeClock> clock_;
  FakeUpdater updater_;
  std::unique_ptr<AppManager> manager_;
};

}  // namespace vlbodvar::system::test
