/*
 * Tests AppManager's start, stop, restart, enable, disable, state and activity queries through
 * AppManagerFixture, which records the commands run and fails those listed in its `failing` set.
 * The main table gives each case a fresh fixture, runs one Op on one app name and compares the
 * error message (empty for success) and the commands run. The other tests cover the unit-Id lookup
 * behind the blacklist, refusals when no updater is given, the log lines, and how status text and
 * is-active exit codes become a state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "system/app_manager_fixture.h"

namespace vlbodvar::system::test {
namespace {

using Op = std::function<common::Error(AppManager&, const std::string&)>;

// Each Op wraps one AppManager call behind the same signature, so one table can drive all five by
// app name.
const Op kStart = [](AppManager& m, const std::string& n) { return m.StartApp(Name(n)); };
const Op kStop = [](AppManager& m, const std::string& n) { return m.StopApp(Name(n)); };
const Op kRestart = [](AppManager& m, const std::string& n) { return m.RestartApp(Name(n)); };
const Op kEnable = [](AppManager& m, const std::string& n) { return m.EnableApp(Name(n)); };
const Op kDisable = [](AppManager& m, const std::string& n) { return m.DisableApp(Name(n)); };

// systemd units are driven through sudo /bin/systemctl with the verb, then the unit name.
Call Systemctl(const std::string& verb, const std::string& name) {
  return {"sudo", "/bin/systemctl", verb, name};
}
// Supervised apps are driven through sudo svc with a flag and the app's service directory.
Call Svc(const std::string& flag, const std::string& dir) {
  return {"sudo", "/usr/bin/svc", flag, dir};
}

// `runs` is every command expected, in order; `failing` lists the commands the fixture makes fail,
// and leaving it out means every command succeeds.
struct OpCase {
  const char* label;
  Op op;
  std::string app;
  std::vector<Call> runs;
  std::string error;  // empty: success
  std::vector<Call> failing = {};
};

// Every operation's argument list for systemd and supervised apps, and every refusal.
TEST(ServiceControlTest, OperationsRunExactlyTheseCommands) {
  // The cases show these rules. Enable starts the unit only after enable succeeds and returns the
  // start's result. Disable stops only after disable succeeds. svc uses -u, -d and -t for start,
  // stop and restart, and morvex maps to the trellan directory. Supervised apps refuse enable and
  // disable. Disable is allowed only for whitelisted apps, inventory apps or packages the updater
  // knows. Start, stop and enable check the blacklist, but restart does not.
  const std::vector<OpCase> cases = {
      {"start systemd", kStart, "bexmo", {Systemctl("start", "bexmo")}, ""},
      {"stop systemd", kStop, "bexmo", {Systemctl("stop", "bexmo")}, ""},
      {"restart systemd", kRestart, "bexmo", {Systemctl("restart", "bexmo")}, ""},
      {"enable systemd then start",
       kEnable,
       "bexmo",
       {Systemctl("enable", "bexmo"), Systemctl("start", "bexmo")},
       ""},
      {"enable failure: no start",
       kEnable,
       "bexmo",
       {Systemctl("enable", "bexmo")},
       "exit status 1",
       {Systemctl("enable", "bexmo")}},
      {"enable returns the start's result",
       kEnable,
       "bexmo",
       {Systemctl("enable", "bexmo"), Systemctl("start", "bexmo")},
       "exit status 1",
       {Systemctl("start", "bexmo")}},
      {"disable maker's package then stop",
       kDisable,
       "bexmo",
       {Systemctl("disable", "bexmo"), Systemctl("stop", "bexmo")},
       ""},
      {"disable failure: no stop",
       kDisable,
       "bexmo",
       {Systemctl("disable", "bexmo")},
       "exit status 1",
       {Systemctl("disable", "bexmo")}},
      {"disable whitelisted",
       kDisable,
       "portvane",
       {Systemctl("disable", "portvane"), Systemctl("stop", "portvane")},
       ""},
      {"disable in inventory",
       kDisable,
       "inv-app",
       {Systemctl("disable", "inv-app"), Systemctl("stop", "inv-app")},
       ""},
      {"disable known to updater",
       kDisable,
       "upd-app",
       {Systemctl("disable", "upd-app"), Systemctl("stop", "upd-app")},
       ""},
      {"start supervised", kStart, "tolvan", {Svc("-u", "/etc/service/tolvan")}, ""},
      {"stop supervised", kStop, "quarnel", {Svc("-d", "/etc/service/quarnel")}, ""},
      {"restart supervised", kRestart, "zipgateway", {Svc("-t", "/etc/service/zipgateway")}, ""},
      {"morvex runs under trellan", kStart, "morvex", {Svc("-u", "/etc/service/trellan")}, ""},
      {"supervised failure",
       kRestart,
       "tolvan",
       {Svc("-t", "/etc/service/tolvan")},
       "exit status 1",
       {Svc("-t", "/etc/service/tolvan")}},
      {"enable supervised", kEnable, "tolvan", {}, "enable operation is not supported for the app"},
      {"disable supervised whitelisted",
       kDisable,
       "zipgateway",
       {},
       "disable operation is not supported for the app"},
      {"disable morvex: only the script",
       kDisable,
       "morvex",
       {{"sudo", "/usr/share/veltro/vlbodvar/disable-trellan"}},
       ""},
      {"disable foreign package", kDisable, "curl", {}, "unsafe operation is not allowed"},
      {"disable supervised not allowed", kDisable, "tolvan", {}, "unsafe operation is not allowed"},
      {"disable unknown", kDisable, "ghost", {}, "unsafe operation is not allowed"},
      {"start blacklisted", kStart, "ssh", {}, "the app is blacklisted"},
      {"stop blacklisted", kStop, "vl-iptables-rules", {}, "the app is blacklisted"},
      {"enable blacklisted", kEnable, "ssh", {}, "the app is blacklisted"},
      {"restart ignores the blacklist", kRestart, "ssh", {Systemctl("restart", "ssh")}, ""},
      // sshd is an alias of ssh.service: the unit's Id decides.
      {"blacklist by unit alias", kStart, "sshd", {}, "the app is blacklisted"},
      {"blacklist by unit alias (stop)", kStop, "sshd", {}, "the app is blacklisted"},
      {"blacklist is by unit, not prefix", kStart, "sshx", {Systemctl("start", "sshx")}, ""},
  };
  // inv-app in the inventory is what lets the "disable in inventory" case run; the expected runs
  // never list the unit-Id lookup that executor().Calls() shows.
  const std::string inventory =
      R"([{"AppName":"inv-app","AppVersion":"","AppType":"","InstanceId":"","InstalledAt":"","UpdatedAt":""}])";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fixture per case keeps one case's failing set and recorded runs out of the next.
    AppManagerFixture fx(inventory);
    for (const auto& call : c.failing) fx.failing.insert(call);
    common::Error err = c.op(fx.manager(), c.app);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(fx.Runs(), c.runs);
  }
}

// The unit is looked up without sudo; when systemctl cannot say, the name as given is checked.
TEST(ServiceControlTest, BlacklistLooksUpTheUnitWithoutSudo) {
  AppManagerFixture fx;
  // The lookup runs without sudo and puts "--" before the name; it resolves sshd to the
  // blacklisted ssh unit.
  EXPECT_EQ(fx.manager().StopApp(Name("sshd")).Message(), "the app is blacklisted");
  EXPECT_EQ(fx.executor().Calls().front(),
            (Call{"/bin/systemctl", "show", "-p", "Id", "--value", "--", "sshd"}));

  AppManagerFixture failing;
  // With the lookup failing, the given name is checked as it stands: ssh is still refused, and
  // bexmo, not on the blacklist, starts.
  failing.failing.insert({"/bin/systemctl", "show", "-p", "Id", "--value", "--", "ssh"});
  failing.failing.insert({"/bin/systemctl", "show", "-p", "Id", "--value", "--", "bexmo"});
  EXPECT_EQ(failing.manager().StartApp(Name("ssh")).Message(), "the app is blacklisted");
  EXPECT_FALSE(failing.manager().StartApp(Name("bexmo")));
}

TEST(ServiceControlTest, DisableWithoutUpdaterRefusesItsPackages) {
  // With no updater, upd-app is not a known package, so disabling it is refused before any command
  // runs.
  AppManagerFixture fx("", /*with_updater=*/false);
  EXPECT_EQ(fx.manager().DisableApp(Name("upd-app")).Message(), "unsafe operation is not allowed");
  EXPECT_TRUE(fx.Runs().empty());
}

TEST(ServiceControlTest, FailuresAndOutputsAreLogged) {
  testing::LogCapture logs;
  AppManagerFixture fx;
  fx.failing.insert(Systemctl("stop", "bexmo"));
  fx.failing.insert({"sudo", "/usr/share/veltro/vlbodvar/disable-trellan"});
  // A false Error means success. Starting bexmo logs systemctl's "done\n" output, while starting
  // tolvan through svc logs none, so exactly one output line is expected.
  EXPECT_FALSE(fx.manager().StartApp(Name("bexmo")));
  EXPECT_TRUE(fx.manager().StopApp(Name("bexmo")));
  EXPECT_TRUE(fx.manager().DisableApp(Name("morvex")));
  EXPECT_FALSE(fx.manager().StartApp(Name("tolvan")));
  EXPECT_EQ(logs.WithMessage("App start output:done\n").size(), 1u)
      << "only systemctl output is logged";
  // The stop failure must be logged once, at error level.
  ASSERT_EQ(logs.WithMessage("App can't be stoped .Err :exit status 1").size(), 1u);
  EXPECT_EQ(logs.WithMessage("App can't be stoped .Err :exit status 1")[0]["level"], "error");
  EXPECT_EQ(logs.WithMessage("Failed to disable trellan. Err: exit status 1").size(), 1u);
}

TEST(ServiceControlTest, AppStateFromSystemctlAndPackageDatabase) {
  struct Case {
    std::string app;
    std::string status_text;
    std::string state;
  };
  // Lines with "active" give active, and a failed unit counts as inactive. A not-found Loaded line
  // or "could not be found" gives not-found. The same inactive text gives inactive for bexmo but
  // not-found for curlx, so the app decides as well as the text.
  const std::vector<Case> cases = {
      {"bexmo", "  Active: active (running) since Mon", "active"},
      {"curl", "  Active: active (running) since Mon", "active"},
      {"bexmo", "  Loaded: loaded\n  Active: inactive (dead)", "inactive"},
      {"zentui", "  Active: failed (Result: exit-code)", "inactive"},
      {"bexmo", "  Loaded: not-found (Reason: No such file)", "not-found"},
      {"bexmo", "Unit bexmo.service could not be found.", "not-found"},
      {"curlx", "  Active: inactive (dead)", "not-found"},
      {"ghost", "", "not-found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app + ": " + c.status_text);
    AppManagerFixture fx;
    fx.status_texts[c.app] = c.status_text;
    EXPECT_EQ(fx.manager().GetAppState(Name(c.app)), c.state);
    // Each state query runs exactly one command: sudo systemctl status for the app.
    EXPECT_EQ(fx.Runs(), std::vector<Call>{Systemctl("status", c.app)});
  }
}

TEST(ServiceControlTest, IsAppActiveRunsSystemctlWithoutSudo) {
  testing::LogCapture logs;
  AppManagerFixture fx;
  // is-active runs without sudo and with --quiet, so the answer comes from the exit status alone.
  const Call query = {"/bin/systemctl", "--quiet", "is-active", "bexmo"};
  EXPECT_TRUE(fx.manager().IsAppActive(Name("bexmo")));

  // Exit status 3 means the unit is not active; IsAppActive returns false and logs nothing.
  fx.executor().Expect("/bin/systemctl", "", common::Error("exit status 3"));
  EXPECT_FALSE(fx.manager().IsAppActive(Name("bexmo")));
  EXPECT_TRUE(logs.WithMessage("IsAppActive: Error when running /bin/systemctl").empty())
      << "a stopped unit is no error";

  // When systemctl cannot be run at all, IsAppActive also returns false but logs the error under
  // the "error" field.
  fx.executor().Expect("/bin/systemctl", "",
                       common::Error("fork/exec /bin/systemctl: no such file or directory"));
  EXPECT_FALSE(fx.manager().IsAppActive(Name("bexmo")));
  auto logged = logs.WithMessage("IsAppActive: Error when running /bin/systemctl");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["error"], "fork/exec /bin/systemctl: no such file or directory");
  // All three calls are recorded the same way, whatever result they were given.
  EXPECT_EQ(fx.Runs(), (std::vector<Call>{query, query, query}));
}

}  // namespace
}  // namespace vlbodvar::system::test
