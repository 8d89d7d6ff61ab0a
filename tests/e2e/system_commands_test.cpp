// The hub-management commands end to end: reports, the local API listener, reboot and shutdown,
// answered by the real daemon inside a private hub whose system tools are recording fakes, with
// the red-lynx modem app simulated on the same broker.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "common/json.h"
#include "daemon_fixture.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using Call = testing::HubSandbox::Call;

constexpr const char* kSystemRespTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
constexpr const char* kSkipped = "Another operation is already running . Message skipped";
constexpr const char* kLifetimeWrites = "/sys/fs/ext4/mmcblk0p2/lifetime_write_kbytes";
constexpr const char* kExtCsd = "/sys/kernel/debug/mmc0/mmc0:0001/ext_csd";
constexpr const char* kUsersFile = "/var/lib/veltro/vlbodvar/mosquitto/users";
constexpr const char* kDropIn = "/etc/mosquitto/conf.d/vlbodvar.conf";
constexpr const char* kRedLynxPackage =
    "Package: red-lynx\nStatus: install ok installed\nVersion: 2.1\n"
    "Maintainer: Veltro AS <dev@veltro.io>\nDescription: LTE modem service\n";

const Call kInstallBroker{"/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "mosquitto"};
const Call kRestartBroker{"/bin/systemctl", "restart", "mosquitto"};
const Call kRestartCore{"/usr/bin/svc", "-t", "/etc/service/tolvan"};

// An extended CSD dump of 512 bytes whose bytes 267, 268 and 269 are 01, 0A and 02.
std::string ExtCsdDump() {
  std::string hex(1024, '0');
  hex.replace(267 * 2, 6, "010a02");
  return hex;
}

class SystemCommandsE2ETest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // The eMMC figures: /bin/cat is a recording fake that knows the two files.
    hub_.InstallFake("/usr/bin/cat");
    hub_.SetResponse("cat", std::string("case \"$1\" in\n") + "  " + kLifetimeWrites +
                                ") printf ' 123456\\t\\n';;\n  " + kExtCsd + ") echo " +
                                ExtCsdDump() + ";;\n  *) exit 1;;\nesac");
    hub_.WriteFile("/var/lib/veltro/hub/modem.json", R"({"ICCID": "89460000000000000001"})");
    // The broker configuration's staging directory, as the package creates it.
    hub_.WriteFile(kUsersFile, "");
  }
  void TearDown() override {
    if (sim_) {
      sim_->Signal(SIGTERM);
      sim_->Wait(10s);
    }
    DaemonTest::TearDown();
  }

  void StartRedLynx(bool silent) {
    std::vector<std::string> argv{testing::BinaryDir() + "/sim/sim_red_lynx", "--broker",
                                  broker_.uri()};
    if (silent) argv.emplace_back("--silent");
    sim_ = std::make_unique<testing::ChildProcess>(argv, work_.path().string(),
                                                   output_ / "red-lynx.log");
    ASSERT_TRUE(sim_->WaitForOutput("ready", 30s)) << sim_->Output();
  }

  // Sends a command with a response topic and returns the answer's envelope.
  std::optional<bus::ZentMessage> Request(const std::string& type, const std::string& value_type,
                                          bus::ZentValue value, std::chrono::seconds wait = 30s) {
    const std::string uid = Send(type, value_type, std::move(value), "vlbodvar", kSystemRespTo);
    auto answer = Answer(uid, wait);
    if (!answer || !answer->Payload) return std::nullopt;
    EXPECT_EQ(answer->Topic, kSystemRespTo);
    EXPECT_EQ(answer->Payload->CorrelationID, uid);
    return *answer->Payload;
  }

  common::Json ReportValue(const std::string& type, std::chrono::seconds wait = 30s) {
    auto answer = Request(type, "null", std::monostate{}, wait);
    EXPECT_TRUE(answer) << "no answer to " << type;
    if (!answer) return {};
    EXPECT_EQ(answer->ValueType, "object");
    auto value = answer->GetObjectValue();
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : common::Json();
  }

  bus::StrMap LocalApi(const bus::StrMap& value) {
    auto answer = Request("cmd.gateway.control_local_api", "str_map", value);
    EXPECT_TRUE(answer) << "no local API answer";
    if (!answer) return {};
    EXPECT_EQ(answer->Type, "evt.gateway.local_api_report");
    return answer->GetStrMapValue().value_or(bus::StrMap{});
  }

  // The calls made through sudo, without the fake sudo's own record.
  std::vector<Call> SudoCalls() const {
    std::vector<Call> calls;
    for (const Call& call : hub_.Calls()) {
      if (call.front() == "/usr/bin/sudo") calls.emplace_back(call.begin() + 1, call.end());
    }
    return calls;
  }
  bool Called(const Call& call) const {
    const auto calls = hub_.Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  bool SudoCalled(const Call& call) const {
    const auto calls = SudoCalls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  bool AwaitSudoCall(const Call& call, std::chrono::milliseconds wait = 10s) {
    return AwaitTrue([&] { return SudoCalled(call); }, wait);
  }
  // The tool sudo runs records its call a moment after sudo does.
  bool AwaitCall(const Call& call, std::chrono::milliseconds wait = 10s) {
    return AwaitTrue([&] { return Called(call); }, wait);
  }
  static bool AwaitTrue(const std::function<bool()>& done, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Whether a change is served within `wait`: a restart of bexmo that waits for the lock
  // ("blocking_op") is answered once the lock comes free.
  bool ChangeServed(std::chrono::seconds wait = 10s) {
    bus::ZentMessage change = bus::NewStrMapMessage(
        "cmd.app.ctrl", "vlbodvar", bus::StrMap{{"app", "bexmo"}, {"op", "restart"}});
    change.WithProperty("blocking_op", "");
    const std::string uid = peer_->Send(testing::kCommandTopic, change);
    return Answer(uid, wait).has_value();
  }

  std::unique_ptr<testing::ChildProcess> sim_;
};

TEST_F(SystemCommandsE2ETest, SystemReportWithoutModemAppHasHostAndOneWanConnection) {
  StartDaemon();
  common::Json report = ReportValue("cmd.systemos.get_system_report");
  common::Json& os = report["osInfo"];
  for (const char* key : {"cpu", "host", "netInterfaces", "wanConnections"}) {
    EXPECT_TRUE(os.contains(key)) << key;
  }
  EXPECT_FALSE(os["cpu"].empty());
  EXPECT_FALSE(os["host"]["hostname"].get<std::string>().empty());
  EXPECT_EQ(report["hardware"]["mobileNet"],
            (common::Json{{"operator", ""}, {"iccid", "89460000000000000001"}}));
  ASSERT_EQ(os["wanConnections"].size(), 1u);
  common::Json& wan = os["wanConnections"][0];
  // Some interface always has an address containing the WAN address (or the empty text).
  EXPECT_FALSE(wan["interfaceName"].get<std::string>().empty());
  EXPECT_EQ(wan["iccid"], "89460000000000000001");
  EXPECT_EQ(wan["modemModel"], "");
  EXPECT_TRUE(wan.contains("Stats"));
}

TEST_F(SystemCommandsE2ETest, SystemReportCarriesTheRedLynxModemFigures) {
  hub_.WriteFile("/var/lib/dpkg/status", kRedLynxPackage);
  StartRedLynx(/*silent=*/false);
  StartDaemon();
  common::Json wan = ReportValue("cmd.systemos.get_system_report")["osInfo"]["wanConnections"][0];
  EXPECT_EQ(wan["modemModel"], "Huawei (ME909s-120)");
  EXPECT_EQ(wan["modemVersion"], "11.617.00.00.00");
  EXPECT_EQ(wan["networkProvider"], "Telia");
  EXPECT_EQ(wan["imei"], "861234050012345");
  EXPECT_EQ(wan["imsi"], "240011234567890");
  EXPECT_EQ(wan["Stats"]["mode"], "LTE");
  EXPECT_EQ(wan["Stats"]["rsrp"], -95.0);
  EXPECT_EQ(wan["Stats"]["rsrq"], -11.5);
  EXPECT_EQ(wan["Stats"]["rssi"], -67.0);
  EXPECT_EQ(wan["Stats"]["sinr"], 12.0);
}

// A silent modem app costs its 10 s time limit, and the report still comes, without its figures.
TEST_F(SystemCommandsE2ETest, SystemReportWithASilentModemAppComesAfterTheTimeLimit) {
  hub_.WriteFile("/var/lib/dpkg/status", kRedLynxPackage);
  StartRedLynx(/*silent=*/true);
  StartDaemon();
  const auto start = std::chrono::steady_clock::now();
  common::Json wan =
      ReportValue("cmd.systemos.get_system_report", 25s)["osInfo"]["wanConnections"][0];
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(wan["modemModel"], "");
  EXPECT_EQ(wan["imei"], "");
  EXPECT_NE(daemon_->Output().find("failed to get red-lynx modem stats"), std::string::npos);
}

TEST_F(SystemCommandsE2ETest, ActivityReportReadsTheEmmcWearThroughCat) {
  StartDaemon();
  hub_.ClearCalls();
  common::Json report = ReportValue("cmd.systemos.get_activity_report");
  EXPECT_EQ(report["emmc"], (common::Json{{"lifeTimeWriteKilobytes", 123456},
                                          {"lifeTimeEstimateTypeA", "0xa"},
                                          {"lifeTimeEstimateTypeB", "0x2"},
                                          {"preEolInfo", "0x1"}}));
  EXPECT_EQ(report["net"], (common::Json{{"connStats", nullptr}}));
  EXPECT_GT(report["mem"]["total"].get<uint64_t>(), 0u);
  EXPECT_EQ(report["hdd"]["path"], "/");
  EXPECT_TRUE(report["cpu"].contains("load1"));
  // The writes are read directly, the register through sudo.
  EXPECT_TRUE(Called({"/bin/cat", kLifetimeWrites}));
  EXPECT_TRUE(SudoCalled({"/bin/cat", kExtCsd}));
}

// Opening answers at once with the credentials; the broker is updated, its one user and the
// listener are written, the lock is held while mosquitto and then tolvan are restarted.
TEST_F(SystemCommandsE2ETest, OpeningTheLocalApiRestartsBrokerThenCoreUnderTheLock) {
  StartDaemon();
  hub_.ClearCalls();
  const bus::StrMap answer =
      LocalApi({{"op", "enable_local_zent"}, {"username", "u1"}, {"password", "p1"}});
  EXPECT_EQ(answer, (bus::StrMap{{"port", "1884"},
                                 {"op", "enabled"},
                                 {"username", "u1"},
                                 {"password", "p1"},
                                 {"error", ""}}));
  EXPECT_TRUE(SudoCalled(kInstallBroker));
  EXPECT_TRUE(Called({"/usr/bin/mosquitto_passwd", "-U", kUsersFile}));
  EXPECT_TRUE(SudoCalled({"/usr/share/veltro/vlbodvar/vl-local-api"}));
  const std::string conf = hub_.ReadFile(kDropIn);
  EXPECT_TRUE(hub_.WrittenInside(kDropIn));
  EXPECT_NE(conf.find("listener 1884\nallow_anonymous false\npassword_file "), std::string::npos)
      << conf;

  // The task holds the lock: a change sent now is skipped.
  Send("cmd.app.ctrl", "str_map", bus::StrMap{{"app", "bexmo"}, {"op", "restart"}});
  EXPECT_TRUE(daemon_->WaitForOutput(kSkipped, 10s));
  EXPECT_FALSE(SudoCalled(kRestartCore));

  ASSERT_TRUE(AwaitSudoCall(kRestartCore, 20s));
  const auto calls = SudoCalls();
  const auto broker = std::find(calls.begin(), calls.end(), kRestartBroker);
  const auto core = std::find(calls.begin(), calls.end(), kRestartCore);
  EXPECT_LT(broker, core) << "mosquitto is restarted before tolvan";
  EXPECT_TRUE(daemon_->WaitForOutput("Done , Err:", 10s));
  EXPECT_TRUE(ChangeServed()) << "the lock is free again";
}

TEST_F(SystemCommandsE2ETest, OpeningWithoutPasswordUsesTheDefaultUser) {
  StartDaemon(R"("local_api_default_password": "hub-pw-1")");
  const bus::StrMap answer = LocalApi({{"op", "enable_local_zent"}, {"username", "u1"}});
  EXPECT_EQ(answer.at("username"), "local-api");
  EXPECT_EQ(answer.at("password"), "hub-pw-1");
  EXPECT_EQ(answer.at("error"), "");
  EXPECT_TRUE(Called({"/usr/bin/mosquitto_passwd", "-U", kUsersFile}));
  // The password is a secret: it is in no log line.
  EXPECT_EQ(daemon_->Output().find("hub-pw-1"), std::string::npos);
}

TEST_F(SystemCommandsE2ETest, ClosingWritesTheConfigurationWithoutTheListener) {
  StartDaemon();
  hub_.ClearCalls();
  const bus::StrMap answer =
      LocalApi({{"op", "disable_local_zent"}, {"username", "u1"}, {"password", "p1"}});
  EXPECT_EQ(answer.at("op"), "disabled");
  EXPECT_EQ(answer.at("port"), "1884");
  EXPECT_FALSE(SudoCalled(kInstallBroker));
  const std::string conf = hub_.ReadFile(kDropIn);
  EXPECT_NE(conf.find("allow_anonymous true\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("\nlistener "), std::string::npos) << conf;
  EXPECT_EQ(conf.find("password_file"), std::string::npos) << conf;
}

TEST_F(SystemCommandsE2ETest, AFailedBrokerUpdateIsReportedAndNothingIsWritten) {
  hub_.SetResponse("apt-get", R"SH(case "$*" in
  *install*) echo "E: Unable to locate package mosquitto"; exit 100;;
esac
exit 0)SH");
  StartDaemon();
  hub_.ClearCalls();
  const bus::StrMap answer =
      LocalApi({{"op", "enable_local_zent"}, {"username", "u1"}, {"password", "p1"}});
  EXPECT_EQ(answer.at("op"), "enabled");
  EXPECT_NE(answer.at("error"), "");
  EXPECT_TRUE(SudoCalled(kInstallBroker));
  for (const Call& call : hub_.Calls()) EXPECT_NE(call.front(), "/usr/bin/mosquitto_passwd");
  EXPECT_FALSE(hub_.WrittenInside(kDropIn));
}

// An unknown op answers nothing and frees the lock at once.
TEST_F(SystemCommandsE2ETest, AnUnknownLocalApiOpChangesNothing) {
  StartDaemon();
  hub_.ClearCalls();
  const std::string uid = Send("cmd.gateway.control_local_api", "str_map",
                               bus::StrMap{{"op", "enable"}}, "vlbodvar", kSystemRespTo);
  ASSERT_TRUE(daemon_->WaitForOutput("Wrong msg format", 10s));
  EXPECT_TRUE(ChangeServed(5s)) << "the lock is free long before the restarts would be done";
  EXPECT_FALSE(Answer(uid, 1s));
  EXPECT_FALSE(SudoCalled(kInstallBroker));
  EXPECT_FALSE(SudoCalled(kRestartBroker));
}

// Both return at once; the commands run in the background and nothing is answered.
TEST_F(SystemCommandsE2ETest, RebootAndShutdownRunTheirCommandsAtOnce) {
  StartDaemon();
  hub_.ClearCalls();
  const std::string reboot = Send("cmd.gateway.reboot", "null", std::monostate{});
  ASSERT_TRUE(AwaitSudoCall({"/sbin/reboot"}));
  EXPECT_TRUE(ChangeServed()) << "the lock was freed when the call returned";
  const std::string shutdown = Send("cmd.gateway.shutdown", "null", std::monostate{});
  ASSERT_TRUE(AwaitSudoCall({"/sbin/shutdown"}));
  EXPECT_TRUE(AwaitCall({"/sbin/reboot"}));
  EXPECT_TRUE(AwaitCall({"/sbin/shutdown"}));
  // The forced reboot waits its two minutes.
  EXPECT_FALSE(SudoCalled({"/sbin/reboot", "-f"}));
  EXPECT_FALSE(Answer(reboot, 1s));
  EXPECT_FALSE(Answer(shutdown, 0s));
}

}  // namespace
}  // namespace vlbodvar
