/*
 * Exercises the app manager's maintenance routines against a fake command executor and a captured
 * log: the influxdb checkup against a real loopback socket, the fixup scripts, the archive switch
 * and the list of active adapters. Each test builds its own manager, either through CheckupManager
 * with state files in a temporary directory or through AppManagerFixture. The fixture's fake
 * runner records every command and makes any call placed in its failing set exit with status 1.
 * Assertions check the returned word or error, the exact argument vectors that ran, and the
 * message, level and error fields of the log lines.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fake_executor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "system/app_manager.h"
#include "system/app_manager_fixture.h"

namespace vlbodvar::system {
namespace {

using test::Call;

// A TCP listener on a free loopback port; closing it leaves the port refusing connections.
class Listener {
 public:
  // Binds to port 0 on the loopback address of the given family so the kernel picks a free port,
  // then reads that port back with getsockname. ok_ is true only when socket, bind, listen and
  // getsockname all succeed. An IPv6 socket can fail on hosts with IPv6 disabled, which is why the
  // caller checks ok().
  explicit Listener(int family) : family_(family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    }
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // The port is read even when setup failed, so callers assert ok() before relying on port().
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~Listener() { Close(); }
  // Resetting fd_ to -1 makes a second call, such as the one from the destructor, do nothing.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int family_;
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// Builds a manager whose installed-apps and dpkg status files live in the temporary directory and
// whose influxdb checkup targets the given host and port.
std::unique_ptr<AppManager> CheckupManager(command::Executor& executor,
                                           packages::PackageTools& tools,
                                           const testing::TempDir& dir, const std::string& host,
                                           uint16_t port) {
  AppManagerOptions options;
  options.installed_apps_file = dir / "installed_apps.json";
  options.dpkg_status_file = dir / "status";
  options.influxdb_host = host;
  options.influxdb_port = port;
  return NewAppManager(executor, tools, nullptr, options);
}

TEST(CheckupTest, InfluxdbSucceedsWhileItsPortListensAndFailsOnceClosed) {
  testing::LogCapture logs;
  testing::TempDir dir;
  testing::FakeExecutor executor;
  packages::PackageTools tools(executor);
  // "::" is how the checkup names this host; IPv4 is the fallback where IPv6 is off.
  Listener v6(AF_INET6);
  Listener v4(AF_INET);
  const bool ipv6 = v6.ok();
  Listener& listener = ipv6 ? v6 : v4;
  ASSERT_TRUE(listener.ok());
  auto manager = CheckupManager(executor, tools, dir, ipv6 ? "::" : "127.0.0.1", listener.port());

  // While the listener is open, a connect succeeds even without accept because the backlog takes
  // the connection, so the checkup succeeds and logs no failure.
  EXPECT_EQ(manager->RunCheckup("influxdb"), kRoutineSuccess);
  EXPECT_TRUE(logs.WithMessage("connection to influxdb failed.").empty());

  listener.Close();
  // After Close the port refuses connections, so the checkup fails and logs one error whose error
  // field carries the system message. The search drops the first letter so that either "Connection
  // refused" or "connection refused" matches.
  EXPECT_EQ(manager->RunCheckup("influxdb"), kRoutineFailed);
  auto failed = logs.WithMessage("connection to influxdb failed.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_NE(failed[0].value("error", "").find("onnection refused"), std::string::npos)
      << failed[0].dump();
  // The checkup only opens a socket; it never goes through the executor.
  EXPECT_TRUE(executor.Calls().empty());
}

TEST(CheckupTest, OtherNamesAreNotSupportedAndTouchNothing) {
  testing::TempDir dir;
  testing::FakeExecutor executor;
  packages::PackageTools tools(executor);
  // A port nobody listens on would fail; an unsupported name never gets there.
  auto manager = CheckupManager(executor, tools, dir, "::", 1);
  // Matching is exact: another routine's name, the empty string, a different case and a trailing
  // space are each rejected.
  for (const char* name : {"dpkg-configure", "", "InfluxDB", "influxdb "}) {
    EXPECT_EQ(manager->RunCheckup(name), kRoutineNotSupported) << name;
  }
  EXPECT_TRUE(executor.Calls().empty());
}

TEST(FixupTest, RunsEachScriptWithItsExactArgumentsAndReportsItsExit) {
  struct Case {
    const char* name;
    Call call;  // empty: nothing runs
    bool fails;
    const char* word;
    const char* log;
  };
  // Each name maps to one fixed call: influxdb runs its script through sudo without -n,
  // dpkg-configure with -n. The name "-n", which looks like a sudo option, is rejected and runs
  // nothing.
  const Case cases[] = {
      {"influxdb",
       {"sudo", "vl-fixup-influxdb"},
       false,
       kRoutineSuccess,
       "vl-fixup-influxdb output: done\n"},
      {"influxdb",
       {"sudo", "vl-fixup-influxdb"},
       true,
       kRoutineFailed,
       "vl-fixup-influxdb failed with error."},
      {"dpkg-configure",
       {"sudo", "-n", "vl-fixup-dpkg-configure"},
       false,
       kRoutineSuccess,
       "vl-fixup-dpkg-configure output: done\n"},
      {"dpkg-configure",
       {"sudo", "-n", "vl-fixup-dpkg-configure"},
       true,
       kRoutineFailed,
       "vl-fixup-dpkg-configure failed with error."},
      {"bexmo", {}, false, kRoutineNotSupported, nullptr},
      {"-n", {}, false, kRoutineNotSupported, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.fails ? " failing" : ""));
    testing::LogCapture logs;
    test::AppManagerFixture fx;
    // Putting the expected call in the failing set makes the fake runner exit with status 1 for
    // it. The manager then reports failed and logs at error level with error "exit status 1".
    if (c.fails) fx.failing.insert(c.call);

    EXPECT_EQ(fx.manager().RunFixup(c.name), c.word);

    // Unsupported names run nothing, so the expected record is empty rather than holding one empty
    // call.
    const std::vector<Call> expected =
        c.call.empty() ? std::vector<Call>{} : std::vector<Call>{c.call};
    EXPECT_EQ(fx.Runs(), expected);
    if (c.log != nullptr) {
      auto lines = logs.WithMessage(c.log);
      ASSERT_EQ(lines.size(), 1u);
      // A successful run logs the script output at debug level; the fake runner's output here is
      // "done\n".
      EXPECT_EQ(lines[0]["level"], c.fails ? "error" : "debug");
      if (c.fails) {
        EXPECT_EQ(lines[0]["error"], "exit status 1");
      }
    }
  }
}

TEST(SwitchArchiveTest, PassesTheNameAsOneArgumentAndReturnsTheScriptsFailure) {
  testing::LogCapture logs;
  test::AppManagerFixture fx;
  // SwitchArchive returns an error value that is false on success. The name, spaces and semicolon
  // included, arrives as the single third argument, so nothing after the semicolon runs as a
  // command.
  EXPECT_FALSE(fx.manager().SwitchArchive("beta archive; reboot"));
  const Call call{"sudo", "vl-switch-archive", "beta archive; reboot"};
  EXPECT_EQ(fx.Runs(), std::vector<Call>{call});
  ASSERT_EQ(logs.WithMessage("vl-switch-archive output: done\n").size(), 1u);

  // On failure the runner's error is both returned and logged.
  fx.failing.insert({"sudo", "vl-switch-archive", "stable"});
  common::Error err = fx.manager().SwitchArchive("stable");
  EXPECT_EQ(err.Message(), "exit status 1");
  auto failed = logs.WithMessage("vl-switch-archive failed with error.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "exit status 1");
}

TEST(SwitchArchiveTest, RefusesANameTheScriptWouldReadAsAnOption) {
  test::AppManagerFixture fx;
  // The script would parse a name starting with "-" as an option, and a name with an embedded NUL
  // cannot pass intact through an argument vector. Each is refused with an error before any
  // command runs.
  for (const std::string& name : std::vector<std::string>{"--help", "-x", std::string("a\0b", 3)}) {
    EXPECT_TRUE(fx.manager().SwitchArchive(name)) << name;
  }
  EXPECT_TRUE(fx.Runs().empty());
}

TEST(ActiveAdaptersTest, FollowTheRadioNodesAndTheBexmoService) {
  struct Case {
    const char* name;
    std::vector<std::string> radios;
    bool bexmo_active;
    std::vector<std::string> adapters;
  };
  // Traced from the table: quarnel is always listed; olvent is listed unless a Zigbee node exists
  // without an EnOcean node; bexmo is listed only when a Zigbee node exists and the service is
  // active. Node names are case-sensitive, so a file named "zigbee" counts as no Zigbee radio.
  const Case cases[] = {
      {"zigbee, bexmo running", {"Zigbee"}, true, {"bexmo", "quarnel"}},
      {"zigbee, bexmo stopped", {"Zigbee"}, false, {"quarnel"}},
      {"zigbee and enocean", {"Zigbee", "EnOcean"}, true, {"olvent", "bexmo", "quarnel"}},
      {"zigbee and enocean, bexmo stopped", {"Zigbee", "EnOcean"}, false, {"olvent", "quarnel"}},
      {"no zigbee", {}, true, {"olvent", "quarnel"}},
      {"enocean only", {"EnOcean"}, true, {"olvent", "quarnel"}},
      {"other radios only", {"ZWave", "zigbee"}, true, {"olvent", "quarnel"}},
  };
  const Call is_active{"/bin/systemctl", "--quiet", "is-active", "bexmo"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dev;
    // Each radio is an empty file under the probe's node directory; only its presence matters.
    for (const auto& radio : c.radios) dev.Write("veltro/" + radio, "");
    // The modem file path points nowhere; across the cases only the node files and the service
    // state vary.
    HardwareProbe radios({"/nonexistent/modem.json", dev / "veltro/"});
    test::AppManagerFixture fx;
    // systemctl --quiet is-active exits non-zero for a stopped service, which the failing set
    // reproduces.
    if (!c.bexmo_active) fx.failing.insert(is_active);

    EXPECT_EQ(fx.manager().GetActiveAdapters(radios), c.adapters);

    // The service is asked about only on a hub with a Zigbee radio.
    const bool zigbee = std::find(c.radios.begin(), c.radios.end(), "Zigbee") != c.radios.end();
    EXPECT_EQ(fx.Runs(), zigbee ? std::vector<Call>{is_active} : std::vector<Call>{});
  }
}

}  // namespace
}  // namespace vlbodvar::system
