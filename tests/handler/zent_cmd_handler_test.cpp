#include "handler/zent_cmd_handler.h"
#include "handler/dispatcher_messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/locker/locker.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "system/app_manager_fixture.h"

namespace vlbodvar::handler {
namespace {

using namespace test;

using namespace std::chrono_literals;
using system::test::Call;

size_t ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// The dispatcher over a fake bus, a real operation locker, an app manager whose tools are a fake
// executor, and a manual clock: the test hold and the uninstall grace last until the test
// advances the clock.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : fx_(R"([{"AppName":"lumra"}])") {
    fx_.status_texts["bexmo"] = "   Active: active (running)";
    ZentCmdHandler::Collaborators c;
    c.mqtt = bus_;
    c.appman = &fx_.manager();
    c.locker = &locker_;
    c.clock = clock_;
    handler_ = ZentCmdHandler::New(std::move(c));
  }
  ~DispatcherTest() override {
    clock_->SetAutoAdvance(true);
    handler_.reset();
  }

  void Start() { ASSERT_FALSE(handler_->Start()); }

  // Sends a request as the broker would deliver it and returns its uid.
  std::string Send(const bus::ZentMessage& message) {
    EXPECT_EQ(bus_->Inject(kCommandTopic, message), 1);
    return message.UID;
  }

  // A ping is answered as it is received: no queue takes it, and the answer is out by the time
  // the transport has handed the message over.
  std::string SendPing() {
    const bus::ZentMessage ping = Null("cmd.ping.request");
    EXPECT_EQ(bus_->Inject(kCommandTopic, ping), 0);
    EXPECT_TRUE(Answer(ping.UID, 0ms)) << "not answered on receipt";
    return ping.UID;
  }

  // The first message published in answer to `uid`, waiting (bounded) for it.
  std::optional<testing::FakeBus::Sent> Answer(const std::string& uid,
                                               std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto sent = bus_->SentMessages();
      for (auto& s : sent) {
        if (s.msg.CorrelationID == uid) return s;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      bus_->WaitForSent(sent.size() + 1, 20ms);
    }
  }

  // Waits (bounded) until `count` lines with exactly this message were logged.
  bool AwaitLogged(const std::string& message, size_t count) {
    for (int i = 0; i < 1000; ++i) {
      if (logs_.WithMessage(message).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Holds the operation lock with the test command until the clock is advanced by 5 s.
  void HoldLock() {
    Send(Null("cmd.bodvar_test.start"));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
  }

  // The runs through sudo, from the `from`-th on.
  std::vector<Call> SudoRuns(size_t from = 0) {
    std::vector<Call> runs;
    for (auto& call : fx_.Runs()) {
      if (call.front() == "sudo") runs.push_back(call);
    }
    runs.erase(runs.begin(),
               runs.begin() + static_cast<std::ptrdiff_t>(std::min(from, runs.size())));
    return runs;
  }

  testing::LogCapture logs_;
  system::test::AppManagerFixture fx_;
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  internal::locker::OperationLocker locker_;
  std::shared_ptr<ZentCmdHandler> handler_;
};

Call Systemctl(const std::string& verb, const std::string& app) {
  return {"sudo", "/bin/systemctl", verb, app};
}

TEST_F(DispatcherTest, AppControlRunsTheOperationAndReportsTheState) {
  struct Case {
    std::string app;
    std::string op;
    std::vector<Call> runs;  // the status query follows unless the op is unknown
    std::string app_status;
    std::string op_error;  // empty: "ok"
  };
  const std::vector<Case> cases = {
      {"bexmo", "restart", {Systemctl("restart", "bexmo")}, "active", ""},
      {"bexmo", "status", {}, "active", ""},
      {"lumra",
       "disable",
       {Systemctl("disable", "lumra"), Systemctl("stop", "lumra")},
       "not-found",
       ""},
      {"ssh", "start", {}, "not-found", "the app is blacklisted"},
      {"quarnel", "enable", {}, "not-found", "enable operation is not supported for the app"},
      {"bexmo", "install", {}, "active", "updater is not available"},
      {"bexmo", "explode", {}, "", ""},
      {"bexmo", "", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.op + "' " + c.app);
    const size_t mark = SudoRuns().size();
    const bus::ZentMessage request = AppCtrl(c.app, c.op);
    Outcome outcome = handler_->RouteZentMessage(Inbound(request), false);
    ASSERT_TRUE(outcome.response);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.response->Type, "evt.app.ctrl_report");
    EXPECT_EQ(outcome.response->Service, "vlbodvar");
    EXPECT_EQ(outcome.response->CorrelationID, request.UID);
    EXPECT_EQ(outcome.response->GetStrMapValue().value(),
              (bus::StrMap{{"app", c.app},
                           {"app_status", c.app_status},
                           {"op", c.op},
                           {"op_status", c.op_error.empty() ? "ok" : "error"},
                           {"op_error", c.op_error}}));
    std::vector<Call> runs = c.runs;
    if (!c.app_status.empty()) runs.push_back(Systemctl("status", c.app));
    EXPECT_EQ(SudoRuns(mark), runs);
  }
}

// Records what "install" and "update" ask of the updater; fails when told to.
class FakePackageUpdater final : public PackageUpdater {
 public:
  common::Error UpdatePackage(const common::PackageName& app,
                              const bus::ZentMessage& request) override {
    calls.push_back(app.str() + " " + request.UID);
    return failure;
  }
  std::vector<std::string> calls;
  common::Error failure;
};

TEST_F(DispatcherTest, InstallAndUpdateGoThroughTheUpdater) {
  FakePackageUpdater updater;
  ZentCmdHandler::Collaborators c;
  c.mqtt = bus_;
  c.appman = &fx_.manager();
  c.updater = &updater;
  c.locker = &locker_;
  c.clock = clock_;
  auto handler = ZentCmdHandler::New(std::move(c));
  for (const char* op : {"install", "update"}) {
    SCOPED_TRACE(op);
    updater.calls.clear();
    updater.failure = {};
    const bus::ZentMessage request = AppCtrl("bexmo", op);
    Outcome outcome = handler->RouteZentMessage(Inbound(request), false);
    EXPECT_EQ(updater.calls, std::vector<std::string>{"bexmo " + request.UID});
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->GetStrMapValue().value().at("op_status"), "ok");

    updater.failure = common::Error("registry: backoff timeout");
    outcome = handler->RouteZentMessage(Inbound(AppCtrl("bexmo", op)), false);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->GetStrMapValue().value().at("op_error"),
              "registry: backoff timeout");
  }
}

// A name that is not a package name is refused in the report and reaches no tool, whatever the
// op; the NUL case comes from the envelope's JSON text, as it would off the wire.
TEST_F(DispatcherTest, NamesThatAreNotPackageNamesAreRefused) {
  auto with_nul =
      bus::NewMessageFromBytes(R"({"type":"cmd.app.ctrl","serv":"vlbodvar","val_t":"str_map",)"
                               R"("val":{"app":"ssh\u0000","op":"stop"},"uid":"nul-1"})");
  ASSERT_TRUE(with_nul.message);
  ASSERT_EQ(with_nul.message->GetStrMapValue().value().at("app"), std::string("ssh\0", 4));

  std::vector<bus::ZentMessage> requests = {*with_nul.message};
  for (const char* app :
       {"/var/tmp/x.service", "*", "ssh.service", "--help", "Bexmo", "a b;$(reboot)"}) {
    for (const char* op :
         {"enable", "stop", "restart", "disable", "uninstall", "status", "install"}) {
      requests.push_back(AppCtrl(app, op));
    }
  }
  for (const auto& request : requests) {
    const auto value = request.GetStrMapValue().value();
    SCOPED_TRACE(common::QuoteName(value.at("app")) + " " + value.at("op"));
    Outcome outcome = handler_->RouteZentMessage(Inbound(request), false);
    ASSERT_TRUE(outcome.response);
    const auto report = outcome.response->GetStrMapValue().value();
    EXPECT_EQ(report.at("op_status"), "error");
    EXPECT_EQ(report.at("app_status"), "not-found");
    EXPECT_EQ(report.at("op_error").rfind("invalid package name ", 0), 0u) << report.at("op_error");
  }
  EXPECT_TRUE(fx_.Runs().empty());
  for (const auto& sent : bus_->SentMessages()) {
    EXPECT_EQ(sent.msg.Type, "evt.app.ctrl_report") << "no uninstall notice went out";
  }
}

TEST_F(DispatcherTest, RepliesFollowTheirRules) {
  struct Case {
    std::string label;
    bus::ZentMessage request;
    bool publish_fails;
    std::vector<std::string> topics;  // in publishing order
  };
  const std::vector<Case> cases = {
      {"ctrl, no resp_to: event topic", AppCtrl("bexmo", "status"), false, {kEventTopic}},
      {"ctrl, resp_to", AppCtrl("bexmo", "status", false, kRspTopic), false, {kRspTopic}},
      {"ctrl, resp_to fails: falls back",
       AppCtrl("bexmo", "status", false, kRspTopic),
       true,
       {kRspTopic, kEventTopic}},
      {"ping, no resp_to: event topic", Null("cmd.ping.request"), false, {kEventTopic}},
      {"ping, resp_to", Null("cmd.ping.request", kRspTopic), false, {kRspTopic}},
      {"ping, resp_to fails: no fallback", Null("cmd.ping.request", kRspTopic), true, {kRspTopic}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bus_->ClearSent();
    bus_->FailPublishes(c.publish_fails ? common::Error("not connected") : common::Error());
    handler_->RouteZentMessage(Inbound(c.request), false);
    std::vector<std::string> topics;
    for (const auto& sent : bus_->SentMessages()) {
      topics.push_back(sent.topic);
      EXPECT_EQ(sent.msg.CorrelationID, c.request.UID);
    }
    EXPECT_EQ(topics, c.topics);
  }
}

TEST_F(DispatcherTest, BatchFlagRules) {
  // A ping in a batch is refused with a warning; a report in a batch is returned, not sent.
  EXPECT_FALSE(handler_->RouteZentMessage(Inbound(Null("cmd.ping.request")), true).response);
  EXPECT_EQ(logs_.WithMessage("Operation cmd.ping.request is not allowed to be executed in batch ")
                .size(),
            1u);
  Outcome outcome = handler_->RouteZentMessage(Inbound(AppCtrl("bexmo", "status")), true);
  ASSERT_TRUE(outcome.response);
  EXPECT_TRUE(bus_->SentMessages().empty());
  // Controlling the program itself announces it, in a batch too.
  handler_->RouteZentMessage(Inbound(AppCtrl("vlbodvar", "status")), true);
  ASSERT_EQ(bus_->SentMessages().size(), 1u);
  EXPECT_EQ(bus_->SentMessages()[0].msg.Type, "evt.state.report");
}

TEST_F(DispatcherTest, MalformedRequestsGetNoAnswer) {
  struct Case {
    std::string label;
    bus::ZentMessage request;
    std::string error;  // of the outcome
  };
  const std::vector<Case> cases = {
      {"no app", bus::NewStrMapMessage("cmd.app.ctrl", "t", bus::StrMap{{"op", "restart"}}),
       "missing app element"},
      {"string value", bus::NewStringMessage("cmd.app.ctrl", "t", "bexmo"), "wrong value type"},
      {"unknown type", Null("cmd.app.explode"), ""},
      {"answered by the updater", Null("cmd.app.get_version"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome outcome = handler_->RouteZentMessage(Inbound(c.request), false);
    EXPECT_FALSE(outcome.response);
    EXPECT_EQ(outcome.error.Message().substr(0, c.error.size()), c.error);
  }
  EXPECT_TRUE(bus_->SentMessages().empty());
  EXPECT_TRUE(fx_.Runs().empty());
}

// Start announces the program once; unknown and ignored types cost nothing and get nothing:
// they never reach the dispatcher's queue (the transport leaves them to other consumers).
TEST_F(DispatcherTest, StartAnnouncesOnceAndUnknownTypesAreDropped) {
  Start();
  for (const char* type :
       {"cmd.app.get_version", "cmd.app.check_updates", "cmd.gateway.software_update",
        "cmd.unknown.thing", "evt.app.ctrl_report"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(bus_->Inject(kCommandTopic, Null(type)), 0);
  }
  const std::string ping = SendPing();
  ASSERT_TRUE(Answer(ping));
  const auto sent = bus_->SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].topic, kEventTopic);
  EXPECT_EQ(sent[0].msg.Type, "evt.state.report");
  EXPECT_EQ(sent[0].msg.GetStringValue().value(), "RUNNING");
  EXPECT_EQ(sent[1].msg.Type, "evt.ping.response");
  EXPECT_EQ(sent[1].msg.ValueType, "null");
}

// While a change holds the lock, status and ping are answered, a change that may not wait is
// skipped silently, and the holder releases the lock when its time is up.
TEST_F(DispatcherTest, LockFreeCommandsAreServedWhileTheLockIsHeld) {
  Start();
  HoldLock();
  EXPECT_EQ(logs_.WithMessage("Test started").size(), 1u);
  const std::string skipped = Send(AppCtrl("bexmo", "restart"));
  ASSERT_TRUE(AwaitLogged(kSkipped, 1));
  const std::string status = Send(AppCtrl("bexmo", "status"));
  const std::string ping = SendPing();
  auto answer = Answer(status);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msg.GetStrMapValue().value().at("app_status"), "active");
  ASSERT_TRUE(Answer(ping));
  EXPECT_FALSE(Answer(skipped, 0ms));
  EXPECT_TRUE(logs_.WithMessage("Test completed").empty());

  clock_->Advance(5s);
  ASSERT_TRUE(AwaitLogged("Test completed", 1));
  const std::string after = Send(AppCtrl("bexmo", "restart"));
  ASSERT_TRUE(Answer(after)) << "the lock is free again";
  EXPECT_EQ(SudoRuns(),
            (std::vector<Call>{Systemctl("status", "bexmo"), Systemctl("restart", "bexmo"),
                               Systemctl("status", "bexmo")}));
}

// Changes that ask to wait run one after another in the order they came, after the holder.
TEST_F(DispatcherTest, BlockingChangesRunInArrivalOrder) {
  Start();
  HoldLock();
  std::vector<std::string> uids;
  std::vector<Call> expected;
  for (int i = 0; i < 16; ++i) {
    const std::string app = "app" + std::to_string(100 + i);
    uids.push_back(Send(AppCtrl(app, "restart", /*blocking=*/true)));
    expected.push_back(Systemctl("restart", app));
    expected.push_back(Systemctl("status", app));
  }
  // A status query answered now shows the reader has passed all of them to the lock line.
  ASSERT_TRUE(Answer(Send(AppCtrl("bexmo", "status"))));
  EXPECT_EQ(SudoRuns().size(), 1u) << "no change ran while the lock was held";
  clock_->Advance(5s);
  for (const auto& uid : uids) ASSERT_TRUE(Answer(uid));
  EXPECT_EQ(SudoRuns(1), expected);
}

// The line of waiting changes is capped at 32; beyond it a change is skipped like one that may
// not wait, and a flood of them creates no thread.
TEST_F(DispatcherTest, WaitingChangesAreCappedAndAFloodCreatesNoThreads) {
  Start();
  HoldLock();
  const size_t threads = ThreadCount();
  std::vector<std::string> uids;
  for (int i = 0; i < 2000; ++i) {
    uids.push_back(Send(AppCtrl("app" + std::to_string(1000 + i), "restart", true)));
  }
  ASSERT_TRUE(AwaitLogged(kSkipped, 2000 - kMaxLockWaiters));
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_LE(locker_.Waiters(), 1u) << "the dispatcher queues for the lock one at a time";
  clock_->Advance(5s);
  for (size_t i = 0; i < kMaxLockWaiters; ++i) ASSERT_TRUE(Answer(uids[i])) << i;
  EXPECT_FALSE(Answer(uids[kMaxLockWaiters], 0ms));
  // Every one of the first 32 ran, in order, and nothing else changed.
  const auto runs = SudoRuns(0);
  size_t restarts = 0;
  for (const auto& run : runs) {
    if (run[2] != "restart") continue;
    EXPECT_EQ(run[3], "app" + std::to_string(1000 + restarts));
    ++restarts;
  }
  EXPECT_EQ(restarts, kMaxLockWaiters);
  EXPECT_EQ(logs_.WithMessage(kSkipped).size(), 2000 - kMaxLockWaiters);
}

// A handling that throws is caught by the crash guard and releases the lock it held.
TEST_F(DispatcherTest, CrashInAHandlingReleasesTheLock) {
  Start();
  fx_.hook = [](const Call& call) {
    if (call.size() > 2 && call[2] == "restart") throw std::runtime_error("tool exploded");
  };
  const std::string crashed = Send(AppCtrl("bexmo", "restart"));
  ASSERT_TRUE(
      AwaitLogged(" Zent msg routes has CRASHED. Error : std::runtime_error: tool exploded", 1));
  EXPECT_FALSE(Answer(crashed, 0ms));
  fx_.hook = nullptr;
  // It waits for the lock, so it runs only if the crashed handling released it.
  const std::string next = Send(AppCtrl("bexmo", "stop", /*blocking=*/true));
  ASSERT_TRUE(Answer(next)) << "the lock was released";
}

// The uninstall grace runs on the clock: nothing is removed until it has passed.
TEST_F(DispatcherTest, UninstallWaitsTheGraceOnTheClock) {
  Start();
  const std::string uid = Send(AppCtrl("lumra", "uninstall"));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(bus_->SentTo("pt:j1/mt:cmd/rt:app/rn:lmr/ad:1").size(), 1u);
  EXPECT_EQ(bus_->SentTo("pt:j1/mt:cmd/rt:ad/rn:lmr/ad:1").size(), 1u);
  EXPECT_TRUE(SudoRuns().empty());
  clock_->Advance(5s);
  auto answer = Answer(uid);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msg.GetStrMapValue().value().at("op_status"), "ok");
  EXPECT_EQ(SudoRuns(),
            (std::vector<Call>{{"sudo", "/usr/share/veltro/vlbodvar/vl-dpkg", "-P", "lumra"},
                               Systemctl("status", "lumra")}));
}

// Stop cuts the waits short (the hold, the lock line) and returns once nothing is in flight.
TEST_F(DispatcherTest, StopEndsWaitsAndWaitsForHandlings) {
  Start();
  HoldLock();
  Send(AppCtrl("bexmo", "restart", true));
  ASSERT_TRUE(Answer(Send(AppCtrl("bexmo", "status"))));
  EXPECT_FALSE(handler_->Stop());
  EXPECT_EQ(logs_.WithMessage("Test completed").size(), 1u);
  EXPECT_EQ(SudoRuns(), std::vector<Call>{Systemctl("status", "bexmo")}) << "the waiter never ran";
  EXPECT_FALSE(locker_.Lock(Inbound(AppCtrl("x", "y")))) << "nothing kept the lock";
  locker_.Unlock();
}

// A handling that does not end within the bound makes Stop fail rather than return as if done.
TEST_F(DispatcherTest, StopReportsHandlingsStillRunningAfterTheBound) {
  Start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  fx_.hook = [&, released](const Call& call) {
    if (call.size() > 2 && call[2] == "restart") {
      entered.set_value();
      released.wait();
    }
  };
  Send(AppCtrl("bexmo", "restart"));
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { return handler_->Stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  clock_->Advance(kStopBound);
  common::Error err = stopped.get();
  EXPECT_EQ(err.Message(), "dispatcher: 1 handlings still running after 10s");
  release.set_value();
}

// The dispatcher starts again after a stop (the runtime's reset does that).
TEST_F(DispatcherTest, StartsAgainAfterStop) {
  Start();
  ASSERT_FALSE(handler_->Stop());
  Start();
  ASSERT_TRUE(Answer(SendPing()));
  EXPECT_EQ(bus_->SentTo(kEventTopic).size(), 3u) << "two announcements and the answer";
}

}  // namespace
}  // namespace vlbodvar::handler
