// The update registry in the running daemon, fed by the registry simulator over a real broker.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "common/json.h"
#include "daemon_fixture.h"
#include "programs.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DaemonTest;

constexpr const char* kRequestTopic =
    "pt:j1/mt:cmd/rt:cloud/rn:backend-service/ad:hub-update-registry";
constexpr const char* kRegistryManifest =
    R"({"packages":[{"name":"bexmo","updates":{"critical":"1.0.2","latest":"1.1.0"},)"
    R"("directive":"install"}]})";

class RegistryE2ETest : public DaemonTest {
 protected:
  // Starts the simulator; `mode` and `announce` as on its command line.
  void StartSimulator(const std::string& manifest, const std::string& mode = "manifest",
                      bool announce = false) {
    work_.Write("manifest.json", manifest);
    std::vector<std::string> argv{
        testing::RegistrySimProgram(), "--broker", broker_.uri(), "--manifest",
        work_ / "manifest.json",       "--mode",   mode};
    if (announce) argv.emplace_back("--announce");
    // A fresh log file per start, so a wait never sees an earlier run's lines.
    const std::string log = output_ / ("sim-" + std::to_string(++sim_starts_) + ".log");
    sim_ = std::make_unique<ChildProcess>(argv, work_.path().string(), log);
    ASSERT_TRUE(sim_->WaitForOutput("registry-sim: serving", 30s)) << sim_->Output();
  }

  // Asks the simulator for the manifest the way the daemon's registry does.
  void RequestManifest() {
    Send("cmd.manifest.get_report", "object", common::Json{{"auto_update_strategy", "critical"}},
         "hub_update_registry", "", kRequestTopic);
  }

  // Waits (bounded) until the state file exists and holds a manifest.
  std::optional<common::Json> StoredState(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(work_ / "update_registry.json")) {
        auto parsed = common::ParseJson(work_.Read("update_registry.json"));
        if (parsed && !(*parsed)["manifest"].is_null()) return *parsed;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<ChildProcess> sim_;
  int sim_starts_ = 0;
};

TEST_F(RegistryE2ETest, AnsweredManifestIsStoredAndReadAgainAfterARestart) {
  StartDaemon();
  StartSimulator(kRegistryManifest);
  RequestManifest();
  auto state = StoredState();
  ASSERT_TRUE(state) << daemon_->Output();
  EXPECT_EQ((*state)["manifest"]["packages"][0]["name"], "bexmo");
  EXPECT_EQ((*state)["manifest"]["packages"][0]["updates"]["latest"], "1.1.0");
  const std::string date = (*state)["date"];
  EXPECT_NE(date.find('T'), std::string::npos) << date;

  // A clean stop, then a start over the same working directory reads the stored state.
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(60s), 0);
  const std::string stored = work_.Read("update_registry.json");
  // The next start writes a new log: keep the first run's lines out of its waits.
  std::filesystem::rename(output_ / "daemon.log", output_ / "daemon-first.log");
  StartDaemon();
  EXPECT_EQ(work_.Read("update_registry.json"), stored);
  daemon_->Signal(SIGTERM);
  ASSERT_EQ(daemon_->Wait(60s), 0);

  // A torn state file without a backup stops the start: the file is really read.
  work_.Write("update_registry.json", "{torn");
  std::filesystem::remove(work_ / "update_registry.json.bak");
  work_.Write("config.json", "{\"mqtt_server_uri\": \"" + broker_.uri() + "\"}");
  daemon_ = std::make_unique<ChildProcess>(hub_.Wrap({testing::DaemonProgram(), "-c", conf_ / ""}),
                                           work_.path().string(), output_ / "daemon2.log");
  EXPECT_EQ(daemon_->Wait(60s), 1);
  EXPECT_NE(daemon_->Output().find("failed to initiate registry"), std::string::npos)
      << daemon_->Output();
}

TEST_F(RegistryE2ETest, BrokenAndMisdirectedReportsAreNotStoredNorAnswered) {
  StartDaemon();
  // A report on the daemon's own command topic has the wrong resource type.
  Send("evt.manifest.report", "object", *common::ParseJson(kRegistryManifest), "hub_update_registry");
  // A report whose value is no manifest, announced by the simulator.
  StartSimulator(R"({"packages": [{"name": 42}]})", "manifest", /*announce=*/true);
  ASSERT_TRUE(daemon_->WaitForOutput("registry: invalid manifest payload format", 30s))
      << daemon_->Output();
  // An error report only warns.
  sim_.reset();
  StartSimulator(kRegistryManifest, "error");
  RequestManifest();
  ASSERT_TRUE(daemon_->WaitForOutput("routing: received hub update registry error report", 30s))
      << daemon_->Output();

  EXPECT_FALSE(std::filesystem::exists(work_ / "update_registry.json"));
  // The registry's routes are silent: no error report went out for the broken report.
  const auto events = peer_->Drain(peer_->transport(), testing::kEventTopic);
  for (const auto& m : events) {
    EXPECT_NE(m.Payload ? m.Payload->Type : "", "evt.error.report");
  }
}

TEST_F(RegistryE2ETest, EmptyPackageListIsStored) {
  StartDaemon();
  StartSimulator(R"({"packages": []})", "manifest", /*announce=*/true);
  auto state = StoredState();
  ASSERT_TRUE(state) << daemon_->Output();
  EXPECT_EQ((*state)["manifest"]["packages"], common::Json::array());
}

}  // namespace
}  // namespace vlbodvar
