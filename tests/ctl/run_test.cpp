#include "ctl/run.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "ctl/exchange.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vlbodvar::ctl {
namespace {

using namespace std::chrono_literals;

// Hands out the in-process bus as if a broker had been reached (or not).
class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(std::shared_ptr<testing::FakeBus> bus) : bus_(std::move(bus)) {}
  common::Result<bus::transport::TransportPtr> Connect(const BrokerSettings& broker,
                                                       common::Duration) override {
    ++calls;
    last_broker = broker;
    if (refuse) return common::Error("Connection refused");
    return bus::transport::TransportPtr(bus_);
  }
  bool refuse = false;
  int calls = 0;
  BrokerSettings last_broker;

 private:
  std::shared_ptr<testing::FakeBus> bus_;
};

// An output stream that another thread may look at while vlbctl writes to it. (A bulk write may
// call overflow under the lock, hence the recursive mutex.)
class SharedOutput final : public std::stringbuf {
 public:
  std::string Text() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return str();
  }
  void Clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    str("");
  }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::stringbuf::xsputn(text, count);
  }
  int_type overflow(int_type c) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::stringbuf::overflow(c);
  }

 private:
  std::recursive_mutex mutex_;
};

// vlbctl run in-process against a fake daemon on the in-process bus.
class RunTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    done_ = std::async(std::launch::async, [this, args = std::move(args)] {
      std::ostream out(&out_);
      std::ostream err(&err_);
      return ctl::Run(args, out, err, connector_, *clock_);
    });
  }
  int Finish() {
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready) << "vlbctl did not end";
    return done_.get();
  }
  int RunNow(std::vector<std::string> args) {
    Start(std::move(args));
    return Finish();
  }

  // The request vlbctl published (the `count`th message on the bus).
  bus::ZentMessage Request(size_t count = 1) {
    EXPECT_TRUE(bus_->WaitForSent(count));
    auto sent = bus_->SentMessages();
    return sent.size() >= count ? sent[count - 1].msg : bus::ZentMessage{};
  }

  // The daemon's answer to `request`, on its response topic.
  void Answer(const bus::ZentMessage& request, bus::ZentMessage answer,
              const std::string& topic = "") {
    answer.CorrelationID = request.UID;
    bus_->Inject(topic.empty() ? request.ResponseToTopic : topic, answer);
  }

  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  FakeConnector connector_{bus_};
  SharedOutput out_;
  SharedOutput err_;
  std::future<int> done_;
};

bus::ZentMessage UpdateReport(const std::string& json) {
  auto value = common::ParseJson(json);
  return bus::NewObjectMessage("evt.gateway.software_update_report", "vlbodvar", value.value());
}

TEST_F(RunTest, SoftwareUpdatePrintsEachReportAsItArrivesThenTheVersions) {
  Start({"software-update"});
  const bus::ZentMessage request = Request();
  EXPECT_EQ(request.Type, "cmd.gateway.software_update");
  EXPECT_EQ(request.ResponseToTopic.rfind("pt:j1/mt:rsp/rt:app/rn:vlbctl/ad:", 0), 0u);
  // The daemon may answer on its event topic: that is watched, and so is the private topic.
  EXPECT_EQ(bus_->Subscriptions(),
            (std::set<std::string>{request.ResponseToTopic, std::string(kEventTopic)}));

  Answer(request,
         UpdateReport(
             R"({"Stage":"planned","PlannedCnt":1,"SuccessCnt":0,"FailedCnt":0,"Errors":""})"));
  // Printed before the run is over.
  for (int i = 0; i < 500 && out_.Text().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(out_.Text(), "planned: 1 change\n");
  Answer(request,
         UpdateReport(
             R"({"Stage":"executed","PlannedCnt":0,"SuccessCnt":1,"FailedCnt":0,"Errors":""})"),
         kEventTopic);
  Answer(
      request,
      bus::NewObjectMessage(
          "evt.app.version_report", "vlbodvar",
          common::ParseJson(
              R"([{"name":"bexmo","status":"install ok installed","ver":"1.0.2","update_ver":"","hidden":false}])")
              .value()));
  EXPECT_EQ(Finish(), kExitOk) << err_.Text();
  EXPECT_EQ(out_.Text(),
            "planned: 1 change\n"
            "executed: 1 succeeded, 0 failed\n"
            "NAME   STATUS                INSTALLED  AVAILABLE\n"
            "bexmo  install ok installed  1.0.2      -\n");
  EXPECT_EQ(err_.Text(), "");
}

TEST_F(RunTest, FailedUpdatesEndWithStatusOneAndTheErrors) {
  Start({"software-update"});
  const bus::ZentMessage request = Request();
  Answer(
      request,
      UpdateReport(
          R"({"Stage":"executed","PlannedCnt":0,"SuccessCnt":0,"FailedCnt":1,"Errors":"bexmo: no space left"})"));
  Answer(request,
         bus::NewObjectMessage("evt.app.version_report", "vlbodvar", common::Json::array()));
  EXPECT_EQ(Finish(), kExitFailed);
  EXPECT_EQ(err_.Text(), "vlbctl: bexmo: no space left\n");
}

TEST_F(RunTest, AnswersToOtherRequestsAreNeverTaken) {
  Start({"versions"});
  const bus::ZentMessage request = Request();
  EXPECT_EQ(request.Type, "cmd.app.get_version");
  // Another client's report on the same topics, and an uncorrelated event.
  bus::ZentMessage foreign = bus::NewObjectMessage(
      "evt.app.version_report", "vlbodvar",
      common::ParseJson(R"([{"name":"other","status":"x","ver":"9","update_ver":""}])").value());
  foreign.CorrelationID = "someone-else";
  bus_->Inject(request.ResponseToTopic, foreign);
  bus_->Inject(kEventTopic, bus::NewStringMessage("evt.state.report", "vlbodvar", "RUNNING"));
  Answer(request,
         bus::NewObjectMessage(
             "evt.app.version_report", "vlbodvar",
             common::ParseJson(R"([{"name":"mine","status":"s","ver":"1","update_ver":"2"}])")
                 .value()));
  EXPECT_EQ(Finish(), kExitOk);
  EXPECT_EQ(out_.Text(), "NAME  STATUS  INSTALLED  AVAILABLE\nmine  s       1          2\n");
}

TEST_F(RunTest, AnErrorReportEndsWithStatusOneAndItsMessage) {
  Start({"config", "set", "auto_update_strategy", "nightly"});
  const bus::ZentMessage request = Request();
  bus::ZentMessage report =
      bus::NewStringMessage("evt.error.report", "vlbodvar", "failed to process incoming message",
                            bus::Props{{"msg", "config: invalid auto update strategy: nightly"}});
  Answer(request, report);
  EXPECT_EQ(Finish(), kExitFailed);
  EXPECT_EQ(out_.Text(), "");
  EXPECT_EQ(err_.Text(), "vlbctl: config: invalid auto update strategy: nightly\n");
}

TEST_F(RunTest, NoAnswerWithinTheTimeoutEndsWithStatusThree) {
  Start({"--timeout", "2s", "ping"});
  Request();
  clock_->Advance(1s);
  EXPECT_EQ(done_.wait_for(50ms), std::future_status::timeout) << "ended before its timeout";
  clock_->Advance(1s);
  EXPECT_EQ(Finish(), kExitNoAnswer);
  EXPECT_EQ(err_.Text(), "vlbctl: no answer within 2s\n");
  // The private queue is gone again.
  EXPECT_EQ(bus_->ChannelCount(), 0u);
}

TEST_F(RunTest, DiscoveryCollectsTheAppsThatAnswerShortlyAfterTheFirst) {
  Start({"discover"});
  const bus::ZentMessage request = Request();
  EXPECT_EQ(bus_->SentMessages()[0].topic, kDiscoveryTopic);
  const auto report = [](const std::string& name) {
    return bus::NewObjectMessage("evt.discovery.report", "system",
                                 common::Json{{"resource_name", name},
                                              {"resource_type", "app"},
                                              {"version", "1"},
                                              {"instance_id", "1"}});
  };
  Answer(request, report("vlbodvar"));
  Answer(request, report("bexmo"));
  // Time passes in small steps until the listening ends: well before the timeout.
  common::Duration waited{};
  while (done_.wait_for(5ms) != std::future_status::ready && waited < 5s) {
    clock_->Advance(10ms);
    waited += 10ms;
  }
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(Finish(), kExitOk);
  EXPECT_EQ(out_.Text(),
            "NAME      TYPE  FULL NAME  VERSION  INSTANCE\n"
            "bexmo     app   -          1        1\n"
            "vlbodvar  app   -          1        1\n");
}

TEST_F(RunTest, JsonPrintsTheAnswerEnvelopeAndVerbosePrintsTheRequest) {
  Start({"--json", "-v", "timezone"});
  const bus::ZentMessage request = Request();
  bus::ZentMessage answer = bus::NewStringMessage("evt.timezone.report", "vlbodvar", "Europe/Oslo");
  Answer(request, answer);
  EXPECT_EQ(Finish(), kExitOk);
  auto printed = common::ParseJson(out_.Text());
  ASSERT_TRUE(printed.ok()) << out_.Text();
  EXPECT_EQ((*printed)["type"], "evt.timezone.report");
  EXPECT_EQ((*printed)["val"], "Europe/Oslo");
  EXPECT_EQ((*printed)["corid"], request.UID);
  EXPECT_NE(
      err_.Text().find("> pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1\n> {\"type\":\"cmd.timezone.get\""),
      std::string::npos)
      << err_.Text();
  EXPECT_NE(err_.Text().find("\"resp_to\":\"" + request.ResponseToTopic + "\""), std::string::npos);
}

TEST_F(RunTest, AnUnreachableBrokerEndsWithStatusFour) {
  connector_.refuse = true;
  EXPECT_EQ(RunNow({"-H", "10.1.2.3", "-p", "1884", "ping"}), kExitUnreachable);
  EXPECT_EQ(err_.Text(), "vlbctl: cannot reach the broker at 10.1.2.3:1884: Connection refused\n");
}

TEST_F(RunTest, TheSettingsFileGivesTheBrokerAndOptionsOverrideIt) {
  testing::TempDir conf;
  conf.Write("config.json", R"({"mqtt_server_uri": "tcp://10.0.0.5:1999",
    "mqtt_server_username": "vlbodvar", "mqtt_server_password": "from-file"})");
  connector_.refuse = true;
  EXPECT_EQ(RunNow({"-c", conf.path().string(), "ping"}), kExitUnreachable);
  EXPECT_EQ(connector_.last_broker.host, "10.0.0.5");
  EXPECT_EQ(connector_.last_broker.port, 1999);
  EXPECT_EQ(connector_.last_broker.user, "vlbodvar");
  EXPECT_EQ(connector_.last_broker.password, "from-file");
  // The password is not shown.
  EXPECT_EQ(err_.Text().find("from-file"), std::string::npos);

  EXPECT_EQ(RunNow({"-c", conf.path().string(), "-p", "2000", "-P", "other", "ping"}),
            kExitUnreachable);
  EXPECT_EQ(connector_.last_broker.host, "10.0.0.5");
  EXPECT_EQ(connector_.last_broker.port, 2000);
  EXPECT_EQ(connector_.last_broker.user, "vlbodvar");
  EXPECT_EQ(connector_.last_broker.password, "other");
}

TEST_F(RunTest, BadCommandLinesEndWithStatusTwoBeforeAnyConnection) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Usage: vlbctl [options] COMMAND [ARGS]\n"},
      {{"reboot"}, "vlbctl: unknown command \"reboot\"\nUsage: vlbctl [options] COMMAND [ARGS]"},
      {{"app", "status"},
       "vlbctl: wrong number of arguments for \"app\"\nUsage: vlbctl [options] app status|start"},
      {{"--timeout", "5", "ping"}, "vlbctl: invalid --timeout: time: missing unit"},
      {{"-c", "/nonexistent/vlb", "ping"}, "vlbctl: cannot read the settings in /nonexistent/vlb"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    err_.Clear();
    EXPECT_EQ(RunNow(args), kExitUsage);
    EXPECT_EQ(err_.Text().substr(0, text.size()), text);
  }
  EXPECT_EQ(connector_.calls, 0);
}

TEST_F(RunTest, HelpIsPrintedForEveryCommandWithAnExample) {
  for (const std::string command : {"discover", "ping", "app", "config", "log-level", "timezone",
                                    "versions", "check-updates", "software-update", "send"}) {
    SCOPED_TRACE(command);
    out_.Clear();
    EXPECT_EQ(RunNow({command, "--help"}), kExitOk);
    EXPECT_EQ(out_.Text().rfind("Usage: vlbctl [options] " + command, 0), 0u) << out_.Text();
    EXPECT_NE(out_.Text().find("Examples:\n  vlbctl "), std::string::npos);
  }
  out_.Clear();
  EXPECT_EQ(RunNow({"--help"}), kExitOk);
  EXPECT_NE(out_.Text().find("Exit status:"), std::string::npos);
  EXPECT_EQ(connector_.calls, 0);
}

}  // namespace
}  // namespace vlbodvar::ctl
