// The dispatcher's hub-management rows: the system and activity reports, the local API listener,
// reboot and shutdown, with their lock and batch policies.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "handler/dispatcher_messages.h"
#include "handler/local_api_control.h"
#include "handler/zent_cmd_handler.h"
#include "internal/locker/locker.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/fake_modem_requester.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "system/app_manager_fixture.h"
#include "system/power_control.h"
#include "system/system_report.h"

namespace vlbodvar::handler {
namespace {

using namespace test;

using namespace std::chrono_literals;
using system::test::Call;

// Tests the dispatcher's hub-management commands: the system and activity reports, the local API
// switch, reboot and shutdown. Most requests go through the fake bus, where handling is
// asynchronous and the test polls for answers, log lines and executor calls; some call
// RouteZentMessage directly. A real reporter, local API control, power control and operation
// locker sit behind the dispatcher, while the host figures, modem apps, process runner and clock
// are faked. Tests hold the shared locker to force skips and probe it to see whether handling
// still holds it. They step the manual clock to release timed waits such as the forced reboot and
// the local API restart pauses.
const Call kReboot{"sudo", "/sbin/reboot"};
const Call kShutdown{"sudo", "/sbin/shutdown"};

// Every request carries credentials and answers to kRspTopic unless the caller passes another
// topic.
bus::ZentMessage LocalApi(const std::string& op, const std::string& resp_to = kRspTopic) {
  bus::ZentMessage m = bus::NewStrMapMessage(
      kLocalApiCommand, "vlbodvar", bus::StrMap{{"op", op}, {"username", "u"}, {"password", "p"}});
  m.ResponseToTopic = resp_to;
  return m;
}

// The dispatcher with a real reporter (host figures, tools and modem apps faked), a real local
// API control and power control over the fake runner of an app manager, a fake bus, a real
// operation locker and a manual clock.
class SystemCommandsTest : public ::testing::Test {
 protected:
  // The list relies on requester_, dir_, fx_ and clock_ being declared above the members built
  // from them, so they exist first. The WAN builder reads installed_ through the lambda, so a test
  // can set the installed packages after construction.
  SystemCommandsTest()
      : red_lynx_(requester_),
        mikrotik_(requester_),
        emmc_(fx_.executor()),
        hardware_(system::HardwarePaths{dir_ / "modem.json", dir_ / "radios/"}),
        wan_([this] { return installed_; }, red_lynx_, mikrotik_, "127.0.0.1"),
        reporter_(os_, emmc_, hardware_, wan_),
        power_(fx_.executor(), clock_) {
    // These directories are where the local API control's paths point, and they are made before
    // the control is built.
    std::filesystem::create_directories(dir_ / "staging");
    std::filesystem::create_directories(dir_ / "conf.d");
    LocalApiControl::Collaborators lc;
    lc.publisher = bus_.get();
    lc.appman = &fx_.manager();
    lc.executor = &fx_.executor();
    lc.clock = clock_;
    lc.default_password = "pw";
    lc.paths = {dir_ / "staging", dir_ / "conf.d", dir_ / "staging/users"};
    local_api_ = std::make_unique<LocalApiControl>(std::move(lc));

    ZentCmdHandler::Collaborators c;
    c.mqtt = bus_;
    c.appman = &fx_.manager();
    c.locker = &locker_;
    c.reporter = &reporter_;
    c.local_api = local_api_.get();
    c.power = &power_;
    c.clock = clock_;
    handler_ = ZentCmdHandler::New(std::move(c));
    // Start returns a false value on success and must succeed before any test injects commands.
    EXPECT_FALSE(handler_->Start());
  }
  ~SystemCommandsTest() override {
    // Auto-advance lets handling still sleeping on the manual clock return during teardown. The
    // handler goes first because it holds a raw pointer to the local API control.
    clock_->SetAutoAdvance(true);
    handler_.reset();
    local_api_.reset();
  }

  std::string Send(const bus::ZentMessage& message) {
    // Inject must reach exactly one receiver; the UID returned is what the answer's CorrelationID
    // carries.
    EXPECT_EQ(bus_->Inject(kCommandTopic, message), 1);
    return message.UID;
  }

  std::optional<testing::FakeBus::Sent> Answer(const std::string& uid) {
    // Rescans every sent message for one correlated with uid, for up to ten seconds of real time;
    // each round waits up to 20 ms for one more message than was just seen.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto sent = bus_->SentMessages();
      for (auto& s : sent) {
        if (s.msg.CorrelationID == uid) return s;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      bus_->WaitForSent(sent.size() + 1, 20ms);
    }
  }

  bool AwaitLogged(const std::string& message, size_t count) {
    // At most 1000 polls 10 ms apart, about ten seconds, before giving up; AwaitRun and
    // AwaitLockFree poll the same way.
    for (int i = 0; i < 1000; ++i) {
      if (logs_.WithMessage(message).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool AwaitRun(const Call& call) {
    for (int i = 0; i < 1000; ++i) {
      if (Ran(call)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool Ran(const Call& call) {
    const auto calls = fx_.executor().Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  // Whether a locking command would be refused now (the lock is given back at once if not).
  bool LockBusy() {
    // A true value means Lock refused, so another holder exists; otherwise the lock was just taken
    // here and must be given back.
    if (locker_.Lock(Inbound(Null("cmd.gateway.reboot")))) return true;
    locker_.Unlock();
    return false;
  }

  // The handling frees the lock a moment after its work is seen; waits (bounded) for that.
  bool AwaitLockFree() {
    for (int i = 0; i < 1000; ++i) {
      if (!LockBusy()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::LogCapture logs_;
  testing::TempDir dir_;
  system::test::AppManagerFixture fx_;
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  internal::locker::OperationLocker locker_;
  testing::FakeModemRequester requester_;
  std::vector<std::string> installed_;  // the installed packages the WAN part sees
  system::clients::RedLynxClient red_lynx_;
  system::clients::MikrotikClient mikrotik_;
  system::OsStats os_;
  system::EmmcWearReader emmc_;
  system::HardwareProbe hardware_;
  system::WanConnectionBuilder wan_;
  system::SystemReporter reporter_;
  system::PowerControl power_;
  std::unique_ptr<LocalApiControl> local_api_;
  std::shared_ptr<ZentCmdHandler> handler_;
};

TEST_F(SystemCommandsTest, ReportsAnswerWithTheRecordByAddress) {
  struct Case {
    const char* request;
    const char* answer;
    std::vector<const char*> keys;
  };
  const Case cases[] = {
      {"cmd.systemos.get_system_report", "evt.systemos.system_report", {"hardware", "osInfo"}},
      {"cmd.systemos.get_activity_report",
       "evt.systemos.activity_report",
       {"cpu", "emmc", "hdd", "mem", "net"}},
  };
  for (const Case& c : cases) {
    // Each report is asked for once with a response topic and once with an empty one; with none,
    // the answer lands on kEventTopic.
    for (const std::string& resp_to : {std::string(kRspTopic), std::string()}) {
      const std::string uid = Send(Null(c.request, resp_to));
      auto answer = Answer(uid);
      ASSERT_TRUE(answer) << c.request;
      EXPECT_EQ(answer->topic, resp_to.empty() ? kEventTopic : resp_to) << c.request;
      EXPECT_EQ(answer->msg.Type, c.answer);
      EXPECT_EQ(answer->msg.Service, "vlbodvar");
      EXPECT_EQ(answer->msg.ValueType, "object");
      auto value = WireValue(answer->msg);
      ASSERT_TRUE(value.ok()) << c.request;
      std::vector<std::string> keys;
      for (const auto& item : value->items()) keys.push_back(item.key());
      // The keys are sorted so that only the set of keys is compared; the expected lists are
      // already in sorted order.
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(keys, std::vector<std::string>(c.keys.begin(), c.keys.end())) << c.request;
      // Answered once, and only there.
      const auto sent = bus_->SentMessages();
      EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                              [&](const auto& s) { return s.msg.CorrelationID == uid; }),
                1);
    }
  }
  // Neither report leaves the lock held.
  EXPECT_FALSE(LockBusy());
}

TEST_F(SystemCommandsTest, TheSystemReportCarriesOneWanConnection) {
  const std::string uid = Send(Null("cmd.systemos.get_system_report"));
  auto answer = Answer(uid);
  ASSERT_TRUE(answer);
  auto parsed = WireValue(answer->msg);
  ASSERT_TRUE(parsed.ok());
  const common::Json& value = *parsed;
  // With no modem app installed there is still one WAN connection, and the modem ICCID comes back
  // empty.
  ASSERT_EQ(value["osInfo"]["wanConnections"].size(), 1u);
  EXPECT_TRUE(value["osInfo"]["wanConnections"][0].contains("Stats"));
  EXPECT_EQ(value["hardware"]["mobileNet"]["iccid"], "");
  // No modem app is installed: nobody is asked.
  EXPECT_TRUE(requester_.Exchanges().empty());
}

// The modem apps may take 10 and 30 s to answer (or never do); the dispatcher's stop ends
// those waits.
TEST_F(SystemCommandsTest, TheModemAppsAreAskedUntilTheDispatcherStops) {
  // With both modem apps installed the report asks each once, and each request's stop token must
  // be stoppable.
  installed_ = {"red-lynx", "routix"};
  const std::string uid = Send(Null("cmd.systemos.get_system_report"));
  ASSERT_TRUE(Answer(uid));
  const auto exchanges = requester_.Exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  for (const auto& exchange : exchanges) {
    SCOPED_TRACE(exchange.request_topic);
    EXPECT_TRUE(exchange.stoppable);
  }
}

TEST_F(SystemCommandsTest, EveryRowIsSkippedWhileAnotherChangeHoldsTheLock) {
  // The lock is held as if for another change, so each of the five rows must log a skip, with
  // nothing on kRspTopic and no command run.
  ASSERT_FALSE(locker_.Lock(Inbound(Null("cmd.bodvar_test.start"))));
  const std::vector<bus::ZentMessage> requests{
      Null("cmd.systemos.get_system_report", kRspTopic),
      Null("cmd.systemos.get_activity_report", kRspTopic), Null("cmd.gateway.reboot"),
      Null("cmd.gateway.shutdown"), LocalApi("enable_local_zent")};
  for (const auto& request : requests) Send(request);
  ASSERT_TRUE(AwaitLogged(kSkipped, requests.size()));
  EXPECT_TRUE(bus_->SentTo(kRspTopic).empty());
  EXPECT_TRUE(fx_.executor().Calls().empty());
  locker_.Unlock();
}

TEST_F(SystemCommandsTest, RebootAndShutdownRunAtOnceAndFreeTheLock) {
  Send(Null("cmd.gateway.reboot"));
  ASSERT_TRUE(AwaitRun(kReboot));
  // The forced reboot waits on the clock; the lock comes free meanwhile.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_TRUE(AwaitLockFree());
  Send(Null("cmd.gateway.shutdown"));
  ASSERT_TRUE(AwaitRun(kShutdown));
  // The -f reboot runs only once the clock is advanced by kForcedRebootDelay, even after a
  // shutdown has already run.
  EXPECT_FALSE(Ran({"sudo", "/sbin/reboot", "-f"}));
  clock_->Advance(system::kForcedRebootDelay);
  EXPECT_TRUE(AwaitRun({"sudo", "/sbin/reboot", "-f"}));
  // Nothing is answered.
  for (const auto& sent : bus_->SentMessages()) EXPECT_EQ(sent.msg.Type, "evt.state.report");
}

TEST_F(SystemCommandsTest, LocalApiHoldsTheLockUntilItsRestartsAreDone) {
  const auto request = LocalApi("enable_local_zent");
  Send(request);
  auto answer = Answer(request.UID);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->topic, kRspTopic);
  EXPECT_EQ(answer->msg.Type, "evt.gateway.local_api_report");
  EXPECT_EQ(answer->msg.GetStrMapValue()->at("op"), "enabled");

  // Answered, not yet restarted: another change is refused.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_TRUE(LockBusy());
  Send(LocalApi("disable_local_zent"));
  ASSERT_TRUE(AwaitLogged(kSkipped, 1));

  // Each advance by the pause lets one restart run: the broker first, then the core after a second
  // pause, with the lock held between them.
  clock_->Advance(kLocalApiRestartPause);
  ASSERT_TRUE(AwaitRun(kRestartBroker));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_TRUE(LockBusy());
  EXPECT_FALSE(Ran(kRestartCore));
  clock_->Advance(kLocalApiRestartPause);
  ASSERT_TRUE(AwaitRun(kRestartCore));
  // The lock comes back only after the completion is logged, and there is still only the one
  // answer.
  ASSERT_TRUE(AwaitLogged("Done , Err:", 1));
  EXPECT_TRUE(AwaitLockFree());
  EXPECT_EQ(bus_->SentTo(kRspTopic).size(), 1u);
}

TEST_F(SystemCommandsTest, LocalApiFreesTheLockAtOnceWhenNothingIsToBeDone) {
  bus::ZentMessage wrong_value = bus::NewStringMessage(kLocalApiCommand, "vlbodvar", "open");
  for (const auto& request : {LocalApi("enable"), wrong_value}) {
    Send(request);
    // An unknown op in a string map and a plain string value fail different checks, and each logs
    // its own message. Either way the lock is freed, nothing is answered and nothing is restarted.
    ASSERT_TRUE(AwaitLogged(request.ValueType == "str_map"
                                ? "Wrong msg format"
                                : "Request cmd.gateway.control_local_api has value in wrong format",
                            1));
    EXPECT_TRUE(AwaitLockFree()) << request.ValueType;
  }
  EXPECT_TRUE(bus_->SentTo(kRspTopic).empty());
  EXPECT_FALSE(Ran(kRestartBroker));
}

TEST_F(SystemCommandsTest, InABatchLocalApiIsRefusedAndTheOthersFindTheBatchLock) {
  // In a batch the local API row is refused before locking: no response, no error, only the
  // refusal log and no skip line.
  const auto outcome = handler_->RouteZentMessage(Inbound(LocalApi("enable_local_zent")), true);
  EXPECT_FALSE(outcome.response);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(logs_
                .WithMessage("Operation cmd.gateway.control_local_api is not allowed to be "
                             "executed in batch ")
                .size(),
            1u);
  // Refused before the lock: nothing was taken, nothing logged as skipped.
  EXPECT_FALSE(LockBusy());
  EXPECT_TRUE(logs_.WithMessage(kSkipped).empty());

  // A running batch holds the lock; its locking sub-messages are skipped.
  ASSERT_FALSE(locker_.Lock(Inbound(Null("cmd.batch.execute"))));
  for (const char* type : {"cmd.systemos.get_system_report", "cmd.systemos.get_activity_report",
                           "cmd.gateway.reboot", "cmd.gateway.shutdown"}) {
    const auto sub = handler_->RouteZentMessage(Inbound(Null(type, kRspTopic)), true);
    EXPECT_FALSE(sub.response) << type;
    EXPECT_FALSE(sub.error) << type;
  }
  // Four rows give four skip lines; once the lock is given back, no command has run and nothing
  // has reached kRspTopic.
  EXPECT_EQ(logs_.WithMessage(kSkipped).size(), 4u);
  locker_.Unlock();
  EXPECT_TRUE(fx_.executor().Calls().empty());
  EXPECT_TRUE(bus_->SentTo(kRspTopic).empty());
}

TEST_F(SystemCommandsTest, OutsideABatchTheReportIsReturnedToo) {
  // Called directly outside a batch, the report also comes back in the outcome, and the lock is
  // free afterwards.
  const auto outcome =
      handler_->RouteZentMessage(Inbound(Null("cmd.systemos.get_activity_report")), false);
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->Type, "evt.systemos.activity_report");
  EXPECT_FALSE(LockBusy());
}

}  // namespace
}  // namespace vlbodvar::handler
