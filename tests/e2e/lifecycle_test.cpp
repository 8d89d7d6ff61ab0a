#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon_fixture.h"
#include "programs.h"
#include "refusing_broker.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using testing::DaemonTest;

TEST_F(DaemonTest, AnswersDiscoveryAndStopsCleanlyOnSigterm) {
  StartDaemon();
  const std::string uid = Send("cmd.discovery.request", "null", std::monostate(), "system",
                               "pt:j1/mt:rsp/rt:app/rn:tester/ad:1", "pt:j1/mt:cmd/rt:discovery");
  auto answer = Answer(uid);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Payload->Type, "evt.discovery.report");
  auto resource = answer->Payload->GetObjectValue();
  ASSERT_TRUE(resource.ok());
  EXPECT_EQ((*resource)["resource_name"], "vlbodvar");
  EXPECT_EQ((*resource)["resource_full_name"], "VL Bodvar");
  EXPECT_EQ((*resource)["instance_id"], "1");

  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->Output();
  EXPECT_NE(daemon_->Output().find("application: the application is stopped"), std::string::npos);
}

// A daemon started on the same broker right after the previous one stopped (as a restart of
// its service does) serves at once: each command sent as soon as it has started is answered,
// a dispatched one (ping) and a routed one (log level).
TEST_F(DaemonTest, ADaemonStartedRightAfterTheLastStoppedAnswersAtOnce) {
  StartDaemon();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    daemon_->Signal(SIGTERM);
    ASSERT_EQ(daemon_->Wait(30s), 0) << daemon_->Output();
    std::filesystem::rename(output_ / "daemon.log",
                            output_ / ("daemon-" + std::to_string(round) + ".log"));
    StartDaemon();
    const std::string ping = Send("cmd.ping.request", "null", std::monostate());
    const std::string level = Send("cmd.log.get_level", "null", std::monostate());
    EXPECT_TRUE(Answer(ping, 10s)) << daemon_->Output();
    EXPECT_TRUE(Answer(level, 10s)) << daemon_->Output();
  }
}

TEST_F(DaemonTest, SigintStopsToo) {
  StartDaemon(R"("log_format": "json")");
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->Wait(30s), 0);
  EXPECT_NE(daemon_->Output().find("\"msg\":\"application: the application is stopped\""),
            std::string::npos)
      << daemon_->Output();
}

// The daemon started on a chosen broker address, without waiting for it to serve.
class StartStopTest : public DaemonTest {
 protected:
  void Launch(const std::string& broker_uri) {
    work_.Write("config.json", "{\"mqtt_server_uri\": \"" + broker_uri + "\"}");
    daemon_ = std::make_unique<testing::ChildProcess>(
        hub_.Wrap({testing::DaemonProgram(), "-c", conf_ / ""}), work_.path().string(),
        output_ / "daemon.log");
  }
};

// A start that fails ends the process with the fatal line and status 1. The broker accepts the
// connection and refuses the subscriptions, so the start fails at once (an unreachable broker
// fails the same way, only after the connect loop's minutes of retries).
TEST_F(StartStopTest, FailedStartEndsTheProcessWithStatusOne) {
  testing::RefusingBroker refusing;
  Launch(refusing.uri());
  EXPECT_EQ(daemon_->Wait(60s), 1) << daemon_->Output();
  const std::string output = daemon_->Output();
  EXPECT_NE(output.find("the application has stopped with an error"), std::string::npos) << output;
  EXPECT_NE(output.find("application: failed to subscribe to a topic"), std::string::npos)
      << output;
  EXPECT_GE(refusing.refused(), 1);
}

// systemd's stop must not wait out the connect loop: SIGTERM while the broker is unreachable
// ends the start at once, and the process ends as a requested stop does (status 0), so the unit
// is not marked failed.
TEST_F(StartStopTest, SigtermDuringTheConnectLoopEndsTheProcessPromptly) {
  const std::string unreachable =
      "tcp://127.0.0.1:" + std::to_string(testing::MosquittoBroker::FreePort());
  Launch(unreachable);
  ASSERT_TRUE(daemon_->WaitForOutput("<MqttAd> Connection failed , retrying after", 60s))
      << daemon_->Output();
  const auto signalled = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  const auto status = daemon_->Wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0) << daemon_->Output();
  EXPECT_LT(took, 2s);
  const std::string output = daemon_->Output();
  EXPECT_NE(output.find("application: the start was cut short by a stop signal"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("the application has stopped with an error"), std::string::npos) << output;
}

// With the broker gone (restarted, or stopped first at shutdown) a stop has no subscriptions to
// undo: everything else stops and the process ends cleanly.
TEST_F(DaemonTest, SigtermWhileTheBrokerIsDownStopsCleanly) {
  StartDaemon();
  broker_.Stop();
  ASSERT_TRUE(daemon_->WaitForOutput("<MqttAd> Connection lost with MQTT broker", 30s))
      << daemon_->Output();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->Output();
  const std::string output = daemon_->Output();
  EXPECT_NE(output.find("application: the application is stopped"), std::string::npos) << output;
  EXPECT_EQ(output.find("the application has stopped with an error"), std::string::npos) << output;
}

}  // namespace
}  // namespace vlbodvar
