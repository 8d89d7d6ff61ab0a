#include <gtest/gtest.h>

#include "daemon_fixture.h"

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

TEST_F(DaemonTest, SigintStopsToo) {
  StartDaemon(R"("log_format": "json")");
  daemon_->Signal(SIGINT);
  EXPECT_EQ(daemon_->Wait(30s), 0);
  EXPECT_NE(daemon_->Output().find("\"msg\":\"application: the application is stopped\""),
            std::string::npos)
      << daemon_->Output();
}

// The start loop tries nine times with growing waits (about three and a half minutes) before
// the process gives up.
TEST_F(DaemonTest, SLOW_UnreachableBrokerEndsTheProcessWithStatusOne) {
  work_.Write("config.json", "{\"mqtt_server_uri\": \"tcp://127.0.0.1:" +
                                 std::to_string(testing::MosquittoBroker::FreePort()) + "\"}");
  daemon_ = std::make_unique<testing::ChildProcess>(hub_.Wrap({VLB_DAEMON, "-c", conf_ / ""}),
                                                    work_.path().string(), output_ / "daemon.log");
  EXPECT_EQ(daemon_->Wait(420s), 1);
  EXPECT_NE(daemon_->Output().find("the application has stopped with an error"), std::string::npos)
      << daemon_->Output();
}

}  // namespace
}  // namespace vlbodvar
