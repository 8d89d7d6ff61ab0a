#include "handler/zent_cmd_handler.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher_fixture.h"

namespace vlbodvar::handler::dispatcher_test {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace vlbodvar::handler::dispatcher_test
