// The clients against the modem app simulators over a real broker: the request-response
// client's subscription, matching and the simulators' message forms together.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/bus_peer.h"
#include "support/child_process.h"
#include "support/mosquitto_broker.h"
#include "support/temp_dir.h"
#include "system/clients/mikrotik_client.h"
#include "system/clients/red_lynx_client.h"
#include "system/clients/sim_programs.h"

namespace vlbodvar::system::clients {
namespace {

using namespace std::chrono_literals;

// The member order matters: transport_ is initialized from broker_.uri() and requester_ from
// transport_, so broker_ has to be declared and started before both.
class ModemSimsTest : public ::testing::Test {
 protected:
  void StartSim(const std::string& program) {
    sim_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{program, "--broker", broker_.uri()}, dir_.path().string(),
        dir_ / "sim.log");
    // The client must not ask before the simulator prints "ready" (waited for up to 10 s), and its
    // output is shown if it never does.
    ASSERT_TRUE(sim_->WaitForOutput("ready", 10s)) << sim_->Output();
  }
  // The simulator is asked to end first and must exit with status 0 within 10 s; the transport is
  // stopped only afterwards.
  void TearDown() override {
    if (sim_) {
      sim_->Signal(SIGTERM);
      EXPECT_EQ(sim_->Wait(10s), 0);
    }
    transport_->Stop();
  }

  testing::MosquittoBroker broker_;
  testing::TempDir dir_;
  std::shared_ptr<bus::transport::MqttTransport> transport_ =
      testing::ConnectedTransport(broker_.uri());
  SyncClientRequester requester_{transport_};
  std::unique_ptr<testing::ChildProcess> sim_;
};

// The expected figures are the simulator's fixed report, decoded over the real broker.
TEST_F(ModemSimsTest, RedLynxAnswersWithItsSignalReport) {
  StartSim(testing::RedLynxSimProgram());
  auto report = RedLynxClient(requester_).GetSignalReport();
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(report->Manufacturer, "Huawei");
  EXPECT_EQ(report->Rsrp, -95);
  // A fractional Rsrq, -11.5, survives the trip from the simulator.
  EXPECT_EQ(report->Rsrq, -11.5);
}

TEST_F(ModemSimsTest, RoutixAnswersWithItsLteReport) {
  StartSim(testing::RoutixSimProgram());
  auto report = MikrotikClient(requester_).GetSignalReport();
  ASSERT_TRUE(report.ok()) << report.error().Message();
  EXPECT_EQ(report->Manufacturer, "MikroTik");
  // Uptime and SINR stay as the simulator's literal text.
  EXPECT_EQ(report->SessionUptime, "1d2h3m4s");
  EXPECT_EQ(report->SINR, "n/a");
}

}  // namespace
}  // namespace vlbodvar::system::clients
