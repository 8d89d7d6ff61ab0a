// vlbctl against the real daemon for what takes more than one answer: app installs and software
// updates followed to their end, a daemon busy with another operation, settings it refuses,
// following the daemon with watch, and the shell completion.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ctl_run.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::CtlRun;

// bexmo is the maker's app, installed in an older version than the manifest's latest one.
constexpr const char* kCtlStatus =
    "Package: bexmo\nStatus: install ok installed\nVersion: 1.0.1\n"
    "Maintainer: Veltro <dev@veltro.io>\nArchitecture: armhf\nDescription: hub app\n\n";
// The recommended version equals the installed 1.0.1, so only latest (1.1.0) differs from what the
// hub has.
constexpr const char* kCtlManifest =
    R"({"packages":[{"name":"bexmo","updates":{"recommended":"1.0.1","latest":"1.1.0"}}]})";

class VlbctlOperationsTest : public testing::VlbctlTest {
 protected:
  // The status file is written before the daemon starts so that it is already in place. Waiting
  // for "serving" keeps the first vlbctl command from reaching a simulator that is not yet
  // answering.
  void StartWithRegistry() {
    hub_.WriteFile("/var/lib/dpkg/status", kCtlStatus);
    StartDaemon();
    work_.Write("manifest.json", kCtlManifest);
    registry_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::RegistrySimProgram(), "--broker", broker_.uri(),
                                 "--manifest", work_ / "manifest.json"},
        work_.path().string(), output_ / "registry-sim.log");
    ASSERT_TRUE(registry_->WaitForOutput("registry-sim: serving", 30s)) << registry_->Output();
  }
  // Makes the fake apt-get fail every install.
  void FailInstalls() {
    // Only calls whose first two arguments are "-qy install" fail, with exit status 100 and apt's
    // message; every other call, such as "update", still exits 0.
    hub_.SetResponse("apt-get", R"SH(case "$1 $2" in
  "-qy install") echo "E: Version '1.1.0' for 'bexmo' was not found"; exit 100;;
esac
exit 0)SH");
  }
  // regex_match must cover the whole text, so a pattern fails on any extra or missing line; " +"
  // allows for column padding.
  static bool Matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
  }

  std::unique_ptr<ChildProcess> registry_;
};

// The first run installs with the default faked tools; the install shows 1.1.0, the manifest's
// latest, not the installed recommended 1.0.1. The faked tools do not rewrite the status file, so
// the listing afterwards still shows 1.0.1 installed.
TEST_F(VlbctlOperationsTest, AppInstallIsFollowedToTheAppsResult) {
  StartWithRegistry();
  const Result done = Ctl({"--timeout", "60s", "app", "install", "bexmo"});
  EXPECT_EQ(done.status, 0) << done.err << daemon_->Output();
  EXPECT_TRUE(Matches(done.out,
                      "planned: 1 change\n"
                      "  install bexmo 1.1.0: started\n"
                      "  install bexmo 1.1.0: done\n"
                      "executed: 1 succeeded, 0 failed\n"
                      "NAME +STATUS +INSTALLED +AVAILABLE\n"
                      "bexmo +install ok installed +1.0.1 +1.1.0\n"
                      "bexmo: install done, service active\n"))
      << done.out;
  EXPECT_EQ(done.err, "");

  // The status still lists 1.0.1, so the update plans the same 1.1.0 install, and it now fails.
  FailInstalls();
  const Result failed = Ctl({"--timeout", "60s", "app", "update", "bexmo"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.out.find("  install bexmo 1.1.0: failed: "), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("executed: 0 succeeded, 1 failed\n"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("bexmo: update failed, service active\n"), std::string::npos)
      << failed.out;
  // The error once, from the app's result.
  EXPECT_EQ(failed.err.rfind("vlbctl: update bexmo: ", 0), 0u) << failed.err;
  EXPECT_NE(failed.err.find("was not found"), std::string::npos) << failed.err;
  // Searching from position 1 finds no second "vlbctl:", so the error is printed exactly once.
  EXPECT_EQ(failed.err.find("vlbctl:", 1), std::string::npos) << failed.err;
}

TEST_F(VlbctlOperationsTest, SoftwareUpdateShowsEachChangeAndTheDaemonLogsIt) {
  StartWithRegistry();
  const Result run = Ctl({"--timeout", "60s", "software-update"});
  EXPECT_EQ(run.status, 0) << run.err << daemon_->Output();
  // "(.*\n)*" accepts whatever listing rows follow the header.
  EXPECT_TRUE(Matches(run.out,
                      "planned: 1 change\n"
                      "  install bexmo 1.1.0: started\n"
                      "  install bexmo 1.1.0: done\n"
                      "executed: 1 succeeded, 0 failed\n"
                      "NAME +STATUS +INSTALLED +AVAILABLE\n"
                      "(.*\n)*"))
      << run.out;
  // The daemon writes the same progress lines to its own log. By the time vlbctl has returned they
  // are already there, so 5 s is enough.
  EXPECT_TRUE(daemon_->WaitForOutput("updater: install bexmo 1.1.0: started", 5s))
      << daemon_->Output();
  EXPECT_TRUE(daemon_->WaitForOutput("updater: install bexmo 1.1.0: done", 5s));
}

// The daemon skips a locked operation without a word while another one holds the lock.
TEST_F(VlbctlOperationsTest, ABusyDaemonIsNamedAndWaitGetsItsTurn) {
  // No registry is started here, because a restart needs no manifest.
  StartDaemon();
  // The test command holds the operation lock for five seconds.
  Send("cmd.bodvar_test.start", "null", bus::ZentValue());
  ASSERT_TRUE(daemon_->WaitForOutput("Test started", 30s)) << daemon_->Output();
  std::this_thread::sleep_for(500ms);
  // The 1 s timeout ends well before the five-second hold is over, so vlbctl gets no answer and
  // exits with status 3.
  const Result skipped = Ctl({"--timeout", "1s", "app", "restart", "bexmo"});
  EXPECT_EQ(skipped.status, 3);
  EXPECT_EQ(skipped.out, "");
  EXPECT_EQ(skipped.err,
            "vlbctl: no answer: the daemon may be busy with another operation; retry with "
            "--wait\n");
  // The 30 s timeout leaves room for the rest of the five-second hold.
  const Result waited = Ctl({"--wait", "--timeout", "30s", "app", "restart", "bexmo"});
  EXPECT_EQ(waited.status, 0) << waited.err << daemon_->Output();
  EXPECT_EQ(waited.out, "bexmo: restart done, service active\n");
  // The waited restart is only answered after the test command releases the lock, so its
  // completion is already logged.
  EXPECT_TRUE(daemon_->WaitForOutput("Test completed", 1s));
}

TEST_F(VlbctlOperationsTest, DurationsTheSettingCannotUseAreRefused) {
  StartDaemon();
  const std::string before = work_.Read("config.json");
  // Each entry pairs the arguments with the expected error. The daemon echoes the value in
  // normalized form, for example "-5m" as "-5m0s" and "0" as "0s".
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"task_check_interval", "-5m"}, "task_check_interval must not be negative: -5m0s"},
      {{"task_check_interval", "0s"}, "task_check_interval must be greater than zero: 0s"},
      {{"registry_refresh_timeout", "0"}, "registry_refresh_timeout must be greater than zero: 0s"},
      {{"max_try_time", "-1h"}, "max_try_time must not be negative: -1h0m0s"},
      {{"min_update_time", "-1s"}, "min_update_time must not be negative: -1s"},
  };
  for (const auto& [args, error] : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> command{"config", "set"};
    command.insert(command.end(), args.begin(), args.end());
    const Result result = Ctl(command);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vlbctl: config: " + error + "\n");
  }
  // The refused values leave the stored configuration unchanged, byte for byte.
  EXPECT_EQ(work_.Read("config.json"), before);
  // Zero stays a time of day ("planned") and "no limit".
  for (const char* setting : {"static_notify_time", "max_try_time"}) {
    const Result result = Ctl({"config", "set", setting, "0s"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Zero is accepted for these two settings and saved as "0s".
    EXPECT_EQ(Saved()["updater"][setting], "0s");
  }
}

TEST_F(VlbctlOperationsTest, WatchFollowsTheDaemonUntilCtrlC) {
  StartDaemon();
  auto watch = CtlAsync({"watch"});
  // Its subscriptions take a moment: ask until the state report shows.
  bool seen = false;
  // At most 40 rounds of 250 ms each, so about 10 s, for watch to subscribe.
  for (int i = 0; i < 40 && !seen; ++i) {
    // A control command for the daemon itself is followed by its state report.
    ASSERT_EQ(Ctl({"app", "restart", "vlbodvar"}).status, 0);
    std::this_thread::sleep_for(250ms);
    seen = watch->Out().find("  evt.state.report  RUNNING\n") != std::string::npos;
  }
  EXPECT_TRUE(seen) << watch->Out() << watch->Err();
  // The daemon's answer to the other vlbctl is shown too.
  EXPECT_NE(watch->Out().find("  evt.app.ctrl_report  vlbodvar: restart done, service "),
            std::string::npos)
      << watch->Out();
  // Every line watch printed must have the form "HH:MM:SS", two spaces, an event type, two spaces,
  // then text; one stray line fails the match.
  EXPECT_TRUE(Matches(watch->Out(), "([0-9]{2}:[0-9]{2}:[0-9]{2}  evt\\.[a-z_.]+  .*\n)+"))
      << watch->Out();
  // Ctrl-C must end watch with status 0 and nothing on stderr.
  watch->Signal(SIGINT);
  EXPECT_EQ(watch->Wait(10s), 0) << watch->Err();
  EXPECT_EQ(watch->Err(), "");
}

TEST_F(VlbctlOperationsTest, VersionAndBashCompletionWorkWithoutTheDaemon) {
  const Result version = Ctl({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version must start with a digit; the rest may be letters, digits or . + ~ -.
  EXPECT_TRUE(Matches(version.out, "vlbctl [0-9][0-9A-Za-z.+~-]*\n")) << version.out;

  // The installed script, sourced by bash, with vlbctl found on the search path.
  const std::string dir = std::filesystem::path(testing::CtlProgram()).parent_path().string();
  // Each partial line is split into COMP_WORDS, with COMP_CWORD pointing at its last word, and
  // _vlbctl's replies are then printed. "-p 1883" checks that an option and its value before the
  // subcommand do not disturb the completion. "ver" completes to "versions". The final empty word
  // prints only the count of top-level candidates, 12.
  const std::string script =
      "PATH=" + dir + ":$PATH; source " + testing::SourceDir() +
      "/src/ctl/vlbctl.bash; complete -p vlbctl;"
      " for line in 'vlbctl app re' 'vlbctl -p 1883 config get task_' 'vlbctl ver'; do"
      " read -ra COMP_WORDS <<<\"$line\"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _vlbctl;"
      " echo \"${COMPREPLY[*]}\"; done; COMP_WORDS=(vlbctl ''); COMP_CWORD=1; _vlbctl;"
      " echo \"${#COMPREPLY[@]}\"";
  // Runs in the output directory; the script sets PATH itself, so no daemon or broker is involved.
  ChildProcess bash({"/bin/bash", "-c", script}, output_.path().string(), output_ / "bash.log");
  ASSERT_EQ(bash.Wait(30s), 0) << bash.Output();
  EXPECT_EQ(bash.Output(),
            "complete -F _vlbctl vlbctl\n"
            "restart\n"
            "task_check_interval\n"
            "versions\n"
            "12\n");
}

}  // namespace
}  // namespace vlbodvar
