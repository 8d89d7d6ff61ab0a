// The updater's commands in the running daemon: the manifest from the registry simulator, the
// package tools faked in the private hub, the reports on the requester's answer topic.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "daemon_fixture.h"
#include "programs.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DaemonTest;

constexpr const char* kAnswerTopic = "pt:j1/mt:rsp/rt:app/rn:updater-test/ad:1";
constexpr const char* kUpdaterStatus =
    "Package: tolvan\nStatus: install ok installed\nVersion: 1.0.0\n"
    "Maintainer: Veltro <dev@veltro.io>\nArchitecture: armhf\nDescription: hub app\n\n";
constexpr const char* kUpdaterManifest =
    R"({"packages":[{"name":"tolvan","updates":{"critical":"1.0.0","recommended":"1.1.0"}}]})";

class UpdaterE2ETest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    hub_.WriteFile("/var/lib/dpkg/status", kUpdaterStatus);
  }

  void StartSimulator(const std::string& mode = "manifest") {
    work_.Write("manifest.json", kUpdaterManifest);
    sim_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::RegistrySimProgram(), "--broker", broker_.uri(),
                                 "--manifest", work_ / "manifest.json", "--mode", mode},
        work_.path().string(), output_ / ("sim-" + mode + ".log"));
    ASSERT_TRUE(sim_->WaitForOutput("registry-sim: serving", 30s)) << sim_->Output();
  }

  // Sends `type` with an answer topic of its own and returns its uid.
  std::string Command(const std::string& type, bool blocking = false) {
    bus::ZentMessage message = bus::NewMessage(type, "vlbodvar", "null", bus::ZentValue());
    message.ResponseToTopic = kAnswerTopic;
    if (blocking) {
      bus::Props props;
      props["blocking_op"] = "true";
      message.Properties = props;
    }
    return peer_->Send(testing::kCommandTopic, message);
  }

  // The next answer to `uid`, by its type.
  std::string NextAnswerType(const std::string& uid, std::chrono::seconds wait = 30s) {
    auto answer = Answer(uid, wait);
    return answer && answer->Payload ? answer->Payload->Type : "<none>";
  }

  bool Called(const std::vector<std::string>& wanted) {
    for (const auto& call : hub_.Calls()) {
      if (std::search(call.begin(), call.end(), wanted.begin(), wanted.end()) != call.end()) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<ChildProcess> sim_;
};

TEST_F(UpdaterE2ETest, VersionReportFromTheManifestAndAFreshCheck) {
  StartDaemon();
  StartSimulator();
  const std::string check = Command("cmd.app.check_updates");
  auto report = Answer(check);
  ASSERT_TRUE(report && report->Payload) << daemon_->Output();
  EXPECT_EQ(report->Payload->Type, "evt.app.version_report");
  EXPECT_EQ(report->Topic, kAnswerTopic);
  const std::string text = report->Payload->GetRawObjectValue();
  EXPECT_NE(text.find(R"("tolvan")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("1.1.0")"), std::string::npos) << text;

  // The manifest is fresh now: the version report needs no cloud.
  sim_.reset();
  EXPECT_EQ(NextAnswerType(Command("cmd.app.get_version")), "evt.app.version_report");
}

TEST_F(UpdaterE2ETest, ManualUpdateReportsPlannedExecutedThenVersions) {
  StartDaemon();
  StartSimulator();
  const std::string uid = Command("cmd.gateway.software_update");
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    // The progress of each change goes to the event topic; the reports answer the request.
    auto answer = peer_->Await(
        [&](const bus::Message& m) {
          return m.Payload && m.Payload->CorrelationID == uid &&
                 m.Payload->Type != "evt.gateway.software_update_progress";
        },
        60s);
    ASSERT_TRUE(answer && answer->Payload) << daemon_->Output();
    EXPECT_EQ(answer->Topic, kAnswerTopic);
    std::string type = answer->Payload->Type;
    if (type == "evt.gateway.software_update_report") {
      auto value = answer->Payload->GetObjectValue();
      ASSERT_TRUE(value.ok()) << answer->Payload->GetRawObjectValue();
      type += " " + value->value("Stage", std::string());
    }
    order.push_back(type);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"evt.gateway.software_update_report planned",
                                             "evt.gateway.software_update_report executed",
                                             "evt.app.version_report"}))
      << daemon_->Output();
  EXPECT_TRUE(Called({"install", "tolvan=1.1.0"})) << daemon_->Output();
}

TEST_F(UpdaterE2ETest, LockedCommandsWaitOnlyWhenAskedTo) {
  StartDaemon();
  StartSimulator();
  // The test command holds the operation lock for a while.
  Send("cmd.bodvar_test.start", "null", bus::ZentValue());
  ASSERT_TRUE(daemon_->WaitForOutput("Test started", 30s)) << daemon_->Output();
  // "Test started" is logged on arrival; the lock is taken right after it.
  std::this_thread::sleep_for(500ms);
  auto refused = Answer(Command("cmd.app.check_updates"));
  ASSERT_TRUE(refused && refused->Payload) << daemon_->Output();
  EXPECT_EQ(refused->Payload->Type, "evt.error.report");
  EXPECT_EQ(refused->Payload->Properties->at("msg"),
            "another operation is already running, skipping message");
  // With "blocking_op" it waits for its turn and is answered.
  EXPECT_EQ(NextAnswerType(Command("cmd.app.check_updates", /*blocking=*/true), 120s),
            "evt.app.version_report");
}

TEST_F(UpdaterE2ETest, SilentRegistryFailsTheCheckWithItsText) {
  StartDaemon(R"("registry": {"refresh_timeout": "2s"})");
  StartSimulator("silent");
  auto failed = Answer(Command("cmd.app.check_updates"), 60s);
  ASSERT_TRUE(failed && failed->Payload) << daemon_->Output();
  EXPECT_EQ(failed->Payload->Type, "evt.error.report");
  const std::string text = failed->Payload->Properties->at("msg");
  EXPECT_EQ(text.rfind("updater: failed to check updates: registry:", 0), 0u) << text;
  // The next check is refused by the registry as well (at the latest after its short wait).
  auto again = Answer(Command("cmd.app.check_updates"), 10s);
  ASSERT_TRUE(again && again->Payload) << daemon_->Output();
  const std::string second = again->Payload->Properties->at("msg");
  EXPECT_EQ(second.rfind("updater: failed to check updates: registry:", 0), 0u) << second;
}

}  // namespace
}  // namespace vlbodvar
