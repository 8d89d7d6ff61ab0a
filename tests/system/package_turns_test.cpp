// The app manager and the updater share the package tools: neither fails on the other's run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "internal/system/system.h"
#include "system/app_manager_fixture.h"

namespace vlbodvar::system::test {
namespace {

using namespace std::chrono_literals;

// The uninstall must wait for the update's package tool to finish, and then succeed without ever
// running beside it.
TEST(PackageTurnsTest, AnUninstallByCommandDuringAScheduledUpdateWaitsAndThenSucceeds) {
  AppManagerFixture fx(R"([{"AppName":"inv-app"}])");
  internal::system::SystemOptions options;
  options.status_file = fx.dir() / "status";
  options.update_log_file = fx.dir() / "update.log";
  options.exit_process = [] {};
  auto updater_system = internal::system::NewSystem(fx.tools(), options);

  // Like dpkg's lock: a tool started while another runs fails at once. The update's install
  // runs until the test lets it end.
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::promise<void> install_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto answer = [&](const Call& call) {
    // fetch_add returns the count from before this call, so any value above 0 means another tool
    // was already running; this call then backs out and fails like the locked dpkg.
    if (running.fetch_add(1) > 0) {
      ++overlaps;
      running.fetch_sub(1);
      return command::Output{"E: Could not get lock /var/lib/dpkg/lock-frontend\n",
                             common::Error("exit status 100")};
    }
    // call[4] is the verb after "sudo", "-n", the tool path and "-qy", as in the expected calls,
    // so only the update's install is held.
    if (call.size() > 4 && call[4] == "install") {
      install_started.set_value();
      released.wait();
    }
    running.fetch_sub(1);
    return command::Output{"done\n", {}};
  };
  fx.executor().SetResponder(answer);
  // Runs that take a stop token ignore it and get the same answer, so both kinds of run are
  // checked against the one lock.
  fx.executor().SetStopResponder([&](const Call& call, std::stop_token) { return answer(call); });

  std::stop_source task_stop;
  auto scheduled = std::async(std::launch::async, [&] {
    return updater_system->InstallPackage(Name("upd-app"), "2.0", false, task_stop.get_token());
  });
  // The uninstall is asked for only once the install is known to be running and held.
  install_started.get_future().wait();
  auto uninstall = std::async(std::launch::async,
                              [&] { return fx.manager().UninstallApp(Name("inv-app"), ""); });
  // If the uninstall finishes within 20ms while the install is still held, it did not wait its
  // turn.
  EXPECT_EQ(uninstall.wait_for(20ms), std::future_status::timeout) << "ran beside the update";
  release.set_value();

  common::Error uninstalled = uninstall.get();
  EXPECT_FALSE(uninstalled) << uninstalled.Message();
  EXPECT_FALSE(scheduled.get());
  EXPECT_EQ(overlaps, 0);
  EXPECT_TRUE(fx.manager().InstalledApps().empty());
  // The install comes first, and the purge follows only after the release.
  EXPECT_EQ(fx.executor().Calls(),
            (std::vector<Call>{{"sudo", "-n", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy",
                                "install", "upd-app=2.0"},
                               {"sudo", "/usr/share/veltro/vlbodvar/vl-dpkg", "-P", "inv-app"}}));
}

}  // namespace
}  // namespace vlbodvar::system::test
