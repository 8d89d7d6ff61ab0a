#include <gtest/gtest.h>

#include "common/json.h"
#include "daemon_fixture.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using Call = testing::HubSandbox::Call;

// "cmd.app.ctrl" and the other dispatched commands, end to end: the real daemon in a private
// hub whose system tools are recording fakes.
class AppControlTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // systemctl reports "bexmo" and the supervised apps as running; "lumra" is a stopped unit
    // whose package is installed; anything else is unknown. "broken" fails every change. "sshd"
    // is an alias of ssh.service.
    hub_.SetResponse("systemctl", R"SH(case "$1 $2" in
  "status bexmo"|"status quarnel"|"status vlbodvar") echo "   Active: active (running)";;
  "status lumra") echo "   Active: inactive (dead)"; exit 3;;
  "status "*) echo "Unit $2.service could not be found."; exit 4;;
  *" broken") echo "Job failed"; exit 1;;
  "show -p") [ "$6" = sshd ] && echo ssh.service; exit 0;;
esac
exit 0)SH");
    hub_.WriteFile("/var/lib/dpkg/status",
                   "Package: lumra\nStatus: install ok installed\nVersion: 1.2.0\n"
                   "Maintainer: Veltro AS <dev@veltro.io>\nDescription: lumra app\n\n"
                   "Package: quarnel\nStatus: install ok installed\nVersion: 3.0\n"
                   "Maintainer: Veltro AS <dev@veltro.io>\nDescription: quarnel\n");
  }

  bus::StrMap Control(const std::string& app, const std::string& op,
                      const std::string& resp_to = "") {
    const std::string uid =
        Send("cmd.app.ctrl", "str_map", bus::StrMap{{"app", app}, {"op", op}}, "vlbodvar", resp_to);
    auto answer = Answer(uid, 60s);
    EXPECT_TRUE(answer) << "no answer to " << op << " " << app;
    if (!answer) return {};
    EXPECT_EQ(answer->Payload->Type, "evt.app.ctrl_report");
    EXPECT_EQ(answer->Payload->CorrelationID, uid);
    return answer->Payload->GetStrMapValue().value_or({});
  }

  // How often the daemon has logged `text` so far.
  size_t Occurrences(const std::string& text) {
    const std::string output = daemon_->Output();
    size_t count = 0;
    for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  // The calls made through sudo, without the fake sudo's own record.
  std::vector<Call> SudoCalls() {
    std::vector<Call> calls;
    for (const Call& call : hub_.Calls()) {
      if (call.front() == "/usr/bin/sudo") calls.emplace_back(call.begin() + 1, call.end());
    }
    return calls;
  }
};

TEST_F(AppControlTest, RestartRunsSystemctlAndReportsTheState) {
  StartDaemon();
  hub_.ClearCalls();
  const bus::StrMap report = Control("bexmo", "restart");
  EXPECT_EQ(report, (bus::StrMap{{"app", "bexmo"},
                                 {"app_status", "active"},
                                 {"op", "restart"},
                                 {"op_error", ""},
                                 {"op_status", "ok"}}));
  EXPECT_EQ(SudoCalls(), (std::vector<Call>{{"/bin/systemctl", "restart", "bexmo"},
                                            {"/bin/systemctl", "status", "bexmo"}}));
}

TEST_F(AppControlTest, EveryOperationRunsItsExactArgumentList) {
  StartDaemon();
  struct Case {
    const char* app;
    const char* op;
    std::vector<Call> calls;  // before the status query
    const char* status;
    const char* error;
  };
  const Case cases[] = {
      {"bexmo", "start", {{"/bin/systemctl", "start", "bexmo"}}, "active", ""},
      {"bexmo", "stop", {{"/bin/systemctl", "stop", "bexmo"}}, "active", ""},
      {"bexmo",
       "enable",
       {{"/bin/systemctl", "enable", "bexmo"}, {"/bin/systemctl", "start", "bexmo"}},
       "active",
       ""},
      {"quarnel", "start", {{"/usr/bin/svc", "-u", "/etc/service/quarnel"}}, "active", ""},
      {"quarnel", "stop", {{"/usr/bin/svc", "-d", "/etc/service/quarnel"}}, "active", ""},
      {"quarnel", "restart", {{"/usr/bin/svc", "-t", "/etc/service/quarnel"}}, "active", ""},
      {"quarnel", "enable", {}, "active", "enable operation is not supported for the app"},
      {"quarnel", "disable", {}, "active", "disable operation is not supported for the app"},
      {"morvex", "disable", {{"/usr/share/veltro/vlbodvar/disable-trellan"}}, "not-found", ""},
      {"lumra",
       "disable",
       {{"/bin/systemctl", "disable", "lumra"}, {"/bin/systemctl", "stop", "lumra"}},
       "inactive",
       ""},
      {"ssh", "start", {}, "not-found", "the app is blacklisted"},
      {"sshd", "stop", {}, "not-found", "the app is blacklisted"},
      {"ssh", "restart", {{"/bin/systemctl", "restart", "ssh"}}, "not-found", ""},
      {"stranger", "disable", {}, "not-found", "unsafe operation is not allowed"},
      {"broken",
       "restart",
       {{"/bin/systemctl", "restart", "broken"}},
       "not-found",
       "exit status 1"},
  };
  for (const Case& c : cases) {
    hub_.ClearCalls();
    const bus::StrMap report = Control(c.app, c.op);
    EXPECT_EQ(report.at("app_status"), c.status) << c.op << " " << c.app;
    EXPECT_EQ(report.at("op_status"), std::string(c.error).empty() ? "ok" : "error");
    EXPECT_EQ(report.at("op_error"), c.error) << c.op << " " << c.app;
    std::vector<Call> expected = c.calls;
    expected.push_back({"/bin/systemctl", "status", c.app});
    EXPECT_EQ(SudoCalls(), expected) << c.op << " " << c.app;
  }
}

// A requester that sends its next change the moment it has an answer must find the lock free.
TEST_F(AppControlTest, BackToBackChangesAreAllServed) {
  StartDaemon();
  for (int i = 0; i < 40; ++i) {
    const std::string uid =
        Send("cmd.app.ctrl", "str_map", bus::StrMap{{"app", "bexmo"}, {"op", "restart"}});
    ASSERT_TRUE(Answer(uid, 20s)) << "change " << i << " was skipped";
  }
}

// Names that are not package names (options, paths, globs, units, a NUL inside the JSON string,
// shell text) are refused in the answer and reach no tool.
TEST_F(AppControlTest, NamesThatAreNotPackageNamesAreRefused) {
  StartDaemon();
  hub_.ClearCalls();
  const std::string names[] = {"--help",      "/var/tmp/x.service",    "*",
                               "ssh.service", std::string("ssh\0", 4), "a b;$(reboot)"};
  for (const std::string& app : names) {
    for (const char* op : {"stop", "enable", "status"}) {
      const bus::StrMap report = Control(app, op);
      EXPECT_EQ(report.at("op_status"), "error") << op << " " << app;
      EXPECT_EQ(report.at("app_status"), "not-found");
      EXPECT_EQ(report.at("op_error").rfind("invalid package name ", 0), 0u)
          << report.at("op_error");
    }
  }
  EXPECT_TRUE(hub_.Calls().empty());
}

TEST_F(AppControlTest, UnknownOpsAndMalformedRequests) {
  StartDaemon();
  EXPECT_EQ(Control("bexmo", "explode"), (bus::StrMap{{"app", "bexmo"},
                                                      {"app_status", ""},
                                                      {"op", "explode"},
                                                      {"op_error", ""},
                                                      {"op_status", "ok"}}));
  const std::string no_op = Send("cmd.app.ctrl", "str_map", bus::StrMap{{"app", "bexmo"}});
  auto answer = Answer(no_op);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Payload->GetStrMapValue()->at("op"), "");

  hub_.ClearCalls();
  const std::string no_app = Send("cmd.app.ctrl", "str_map", bus::StrMap{{"op", "restart"}});
  const std::string wrong_type = Send("cmd.app.ctrl", "string", std::string("bexmo"));
  const std::string array = Send("cmd.app.ctrl", "str_array", bus::StrArray{"bexmo", "restart"});
  const std::string ignored = Send("cmd.app.get_version", "null", std::monostate());
  // Handlings run concurrently, so an answer to a later request proves nothing about these.
  // Each malformed one logs why it ends unanswered; the ignored type is dropped by the reader,
  // which takes messages in order, before it passes on the ping that follows it.
  ASSERT_TRUE(daemon_->WaitForOutput("cmd.app.ctrl - missing app element", 10s));
  for (int i = 0; i < 100 && Occurrences("cmd.app.ctrl - wrong payload type") < 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(Occurrences("cmd.app.ctrl - wrong payload type , expected StrMap"), 2u);
  ASSERT_TRUE(Answer(Send("cmd.ping.request", "null", std::monostate()), 10s));
  EXPECT_FALSE(Answer(no_app, 1s));
  EXPECT_FALSE(Answer(wrong_type, 1s));
  EXPECT_FALSE(Answer(array, 1s));
  EXPECT_FALSE(Answer(ignored, 1s));
  EXPECT_TRUE(SudoCalls().empty());
}

TEST_F(AppControlTest, AnswersFollowTheResponseTopicAndPingWorks) {
  StartDaemon();
  const std::string rsp = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  const std::string uid = Send("cmd.app.ctrl", "str_map",
                               bus::StrMap{{"app", "bexmo"}, {"op", "status"}}, "vlbodvar", rsp);
  auto answer = Answer(uid);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Topic, rsp);

  const std::string ping = Send("cmd.ping.request", "null", std::monostate());
  answer = Answer(ping);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Topic, testing::kEventTopic);
  EXPECT_EQ(answer->Payload->Type, "evt.ping.response");
  EXPECT_EQ(answer->Payload->ValueType, "null");
  const std::string ping_rsp = Send("cmd.ping.request", "null", std::monostate(), "vlbodvar", rsp);
  answer = Answer(ping_rsp);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Topic, rsp);
}

TEST_F(AppControlTest, StateReportAtStartAndAfterControllingItself) {
  StartDaemon();
  auto is_running = [](const bus::Message& m) {
    return m.Topic == testing::kEventTopic && m.Payload && m.Payload->Type == "evt.state.report" &&
           m.Payload->GetStringValue().value_or("") == "RUNNING";
  };
  // The peer subscribed before the daemon started, so it saw the start-up report.
  ASSERT_TRUE(peer_->Await(is_running, 10s));
  Control("vlbodvar", "status");
  EXPECT_TRUE(peer_->Await(is_running, 10s));
  // Exactly one more: everything the daemon publishes on the event topic before a ping's answer
  // there (same client, same topic, so in publishing order) holds no further report.
  const std::string ping = Send("cmd.ping.request", "null", std::monostate());
  auto answered = [&](const bus::Message& m) {
    return m.Payload && m.Payload->CorrelationID == ping;
  };
  size_t more = 0;
  ASSERT_TRUE(peer_->Await(
      [&](const bus::Message& m) {
        more += is_running(m) ? 1 : 0;
        return answered(m);
      },
      10s));
  EXPECT_EQ(more, 0u);
}

TEST_F(AppControlTest, UninstallNotifiesTheAppThenPurgesItsPackage) {
  StartDaemon();
  testing::BusPeer app(broker_.uri(),
                       {"pt:j1/mt:cmd/rt:app/rn:qnl/ad:1", "pt:j1/mt:cmd/rt:ad/rn:qnl/ad:1"});
  hub_.ClearCalls();
  const auto started = std::chrono::steady_clock::now();
  const bus::StrMap report = Control("quarnel", "uninstall");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(report.at("op_status"), "ok") << report.at("op_error");
  auto first = app.Await([](const bus::Message&) { return true; }, 5s);
  auto second = app.Await([](const bus::Message&) { return true; }, 5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Topic, "pt:j1/mt:cmd/rt:app/rn:qnl/ad:1");
  EXPECT_EQ(second->Topic, "pt:j1/mt:cmd/rt:ad/rn:qnl/ad:1");
  EXPECT_EQ(first->Payload->Type, "cmd.app.uninstall");
  EXPECT_EQ(first->Payload->Service, "quarnel");
  EXPECT_EQ(SudoCalls(), (std::vector<Call>{{"/usr/share/veltro/vlbodvar/vl-dpkg", "-P", "quarnel"},
                                            {"/bin/systemctl", "status", "quarnel"}}));
  // The inventory is written even when it was empty before.
  EXPECT_EQ(work_.Read("installed_apps.json"), "[]");
}

TEST_F(AppControlTest, TheLockSerialisesChangesButNotStatus) {
  StartDaemon();
  hub_.ClearCalls();
  Send("cmd.bodvar_test.start", "null", std::monostate());
  ASSERT_TRUE(daemon_->WaitForOutput("Test started", 10s));
  // A status query answered now shows the reader has passed the test command on, holding the
  // lock for five seconds.
  Control("bexmo", "status");

  const std::string skipped =
      Send("cmd.app.ctrl", "str_map", bus::StrMap{{"app", "bexmo"}, {"op", "restart"}});
  bus::ZentMessage waiting = bus::NewMessage("cmd.app.ctrl", "vlbodvar", "str_map",
                                             bus::StrMap{{"app", "bexmo"}, {"op", "stop"}});
  waiting.WithProperty("blocking_op", "");
  const std::string waited = peer_->Send(testing::kCommandTopic, waiting);
  for (int i = 0; i < 20; ++i) {  // a flood while the lock is held
    Send("cmd.app.ctrl", "str_map", bus::StrMap{{"app", "bexmo"}, {"op", "start"}});
  }
  const bus::StrMap status = Control("bexmo", "status");
  EXPECT_EQ(status.at("app_status"), "active");

  auto waited_answer = Answer(waited, 30s);
  ASSERT_TRUE(waited_answer);
  EXPECT_EQ(waited_answer->Payload->GetStrMapValue()->at("op"), "stop");
  EXPECT_TRUE(daemon_->WaitForOutput("Test completed", 10s));
  // The skipped ones end with a log line and no answer: 21 of them (the restart and the flood).
  EXPECT_EQ(Occurrences("Another operation is already running . Message skipped"), 21u);
  EXPECT_FALSE(Answer(skipped, 1s));
  size_t restarts = 0;
  size_t stops = 0;
  for (const Call& call : SudoCalls()) {
    restarts += call.size() > 1 && call[1] == "restart";
    stops += call.size() > 1 && call[1] == "stop";
  }
  EXPECT_EQ(restarts, 0u);
  EXPECT_EQ(stops, 1u);
}

}  // namespace
}  // namespace vlbodvar
