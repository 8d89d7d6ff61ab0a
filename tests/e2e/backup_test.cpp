// Backup and restore end to end: the real daemon runs the backup tool (a recording fake inside
// the private hub) through sudo with the token and the site's cloud path, and answers with the
// tool's outcome; after a restore it asks the cloud relay, played by a peer on the broker, for a
// full resync of the site.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using Call = testing::HubSandbox::Call;

constexpr const char* kBackupRespTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
constexpr const char* kRelayCommandTopic = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
constexpr const char* kRelayEventTopic = "pt:j1/mt:evt/rt:app/rn:skyrelay/ad:1";
constexpr const char* kBackupToken = "eyJhbGciOiJSUzI1NiJ9.YmFja3VwLWUyZQ.c2lnLWJr";
constexpr const char* kSite = "site-e2e-4";
constexpr const char* kTool = "/usr/bin/backup-restore";

// The cloud relay on the broker: the token, diagnostics naming kSite, and the site resync
// answered with the report set last (none: silent).
class RelayPeer {
 public:
  explicit RelayPeer(const std::string& uri)
      : peer_(uri, {kRelayCommandTopic}), thread_([this] { Serve(); }) {}
  ~RelayPeer() {
    done_ = true;
    thread_.join();
  }

  void SetSyncReport(std::optional<bus::StrMap> report) {
    std::lock_guard lock(mutex_);
    sync_report_ = std::move(report);
  }
  std::vector<bus::ZentMessage> SyncRequests() const {
    std::lock_guard lock(mutex_);
    return sync_requests_;
  }

 private:
  void Serve() {
    while (!done_) {
      auto message = peer_.Await([](const bus::Message& m) { return m.Payload != nullptr; }, 1s);
      if (!message) continue;
      const bus::ZentMessage& request = *message->Payload;
      if (request.Type == "cmd.skyrelay.get_auth_token") {
        peer_.Send(request.ResponseToTopic,
                   bus::NewStringMessage("evt.skyrelay.auth_token_report", "auth-api", kBackupToken,
                                         std::nullopt, std::nullopt, &request));
      } else if (request.Type == "cmd.skyrelay.get_diagnostics") {
        peer_.Send(request.ResponseToTopic,
                   bus::NewObjectMessage("evt.skyrelay.diagnostics_report", "skyrelay",
                                         {{"Env", "prod"},
                                          {"ConnectionState", "CONNECTED"},
                                          {"SiteId", kSite},
                                          {"HubId", "hub-e2e-4"}},
                                         std::nullopt, std::nullopt, &request));
      } else if (request.Type == "cmd.site.sync") {
        std::optional<bus::StrMap> report;
        {
          std::lock_guard lock(mutex_);
          sync_requests_.push_back(request);
          report = sync_report_;
        }
        if (report) {
          bus::ZentMessage answer =
              bus::NewStrMapMessage("evt.site.sync_report", "skyrelay", *report);
          peer_.Send(kRelayEventTopic, answer);
        }
      }
    }
  }

  testing::BusPeer peer_;
  mutable std::mutex mutex_;
  std::optional<bus::StrMap> sync_report_ = bus::StrMap{{"status", "ok"}};
  std::vector<bus::ZentMessage> sync_requests_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class BackupE2ETest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    hub_.WriteFile("/var/lib/veltro/hub/.keep", "");
    relay_ = std::make_unique<RelayPeer>(broker_.uri());
    StartDaemon();
  }
  void TearDown() override {
    DaemonTest::TearDown();
    relay_.reset();
  }

  // Sends a command with a response topic and returns the answer's value.
  bus::StrMap Request(const std::string& type, const std::string& value_type, bus::ZentValue value,
                      const std::string& answer_type) {
    const std::string uid = Send(type, value_type, std::move(value), "vlbodvar", kBackupRespTo);
    auto answer = Answer(uid, 60s);
    EXPECT_TRUE(answer && answer->Payload) << "no answer to " << type;
    if (!answer || !answer->Payload) return {};
    EXPECT_EQ(answer->Topic, kBackupRespTo);
    EXPECT_EQ(answer->Payload->Type, answer_type);
    return answer->Payload->GetStrMapValue().value_or(bus::StrMap{});
  }

  // The backup tool's runs as the tool itself saw them.
  std::vector<Call> ToolRuns() const {
    std::vector<Call> runs;
    for (const Call& call : hub_.Calls()) {
      if (call.front() == kTool) runs.emplace_back(call.begin() + 1, call.end());
    }
    return runs;
  }
  // The sudo calls that start the tool.
  std::vector<Call> SudoRuns() const {
    std::vector<Call> runs;
    for (const Call& call : hub_.Calls()) {
      if (call.front() == "/usr/bin/sudo" &&
          std::find(call.begin(), call.end(), kTool) != call.end()) {
        runs.emplace_back(call.begin() + 1, call.end());
      }
    }
    return runs;
  }

  void ExpectNoTokenInTheLog() {
    EXPECT_EQ(daemon_->Output().find(kBackupToken), std::string::npos) << "the token was logged";
  }

  std::unique_ptr<RelayPeer> relay_;
};

TEST_F(BackupE2ETest, BackupAnswersTheToolsOutcome) {
  // Success: what the tool prints on standard output is not the answer's business.
  hub_.SetResponse("backup-restore", "echo packing 100%\nexit 0");
  EXPECT_EQ(Request("cmd.backup.execute", "null", std::monostate(), "evt.backup.report"),
            (bus::StrMap{{"op_status", "ok"}, {"op_error", ""}}));
  const Call expected{"-u",
                      "vl-backup-restore",
                      kTool,
                      "-b",
                      "--jwt-token",
                      kBackupToken,
                      "--upload-path",
                      "v2/site-e2e-4/backups/"};
  EXPECT_EQ(SudoRuns(), std::vector<Call>{expected});
  EXPECT_EQ(ToolRuns(), (std::vector<Call>{{"-b", "--jwt-token", kBackupToken, "--upload-path",
                                            "v2/site-e2e-4/backups/"}}));

  // Failure: standard error is the answer's text, standard output still left out.
  hub_.SetResponse("backup-restore", "echo packing 40%\necho 'upload failed: 403' >&2\nexit 3");
  EXPECT_EQ(Request("cmd.backup.execute", "null", std::monostate(), "evt.backup.report"),
            (bus::StrMap{{"op_status", "error"}, {"op_error", "upload failed: 403\n"}}));
  EXPECT_EQ(SudoRuns().size(), 2u);
  EXPECT_NE(daemon_->Output().find("Backup cmd err :upload failed: 403"), std::string::npos);
  ExpectNoTokenInTheLog();
}

TEST_F(BackupE2ETest, RestoreAsksTheRelayForAResyncAndAnswersItsOutcome) {
  hub_.SetResponse("backup-restore", "exit 0");
  EXPECT_EQ(
      Request("cmd.backup.restore", "str_map",
              bus::StrMap{{"href", "hub/backups/2024-01-01.tar.gz"}}, "evt.backup.restore_report"),
      (bus::StrMap{{"op_status", "ok"}, {"op_error", ""}}));
  EXPECT_EQ(ToolRuns(), (std::vector<Call>{{"-r", "--jwt-token", kBackupToken, "--file-path",
                                            "v2/site-e2e-4/backups/2024-01-01.tar.gz/"}}));
  auto resyncs = relay_->SyncRequests();
  ASSERT_EQ(resyncs.size(), 1u);
  EXPECT_EQ(resyncs[0].Service, "skyrelay");
  EXPECT_EQ(resyncs[0].GetStringValue().value_or(""), "full");
  EXPECT_EQ(resyncs[0].ResponseToTopic, kRelayEventTopic);

  // The relay refuses: the restore is answered as failed with the relay's words.
  relay_->SetSyncReport(bus::StrMap{{"status", "error"}, {"error", "site busy"}});
  EXPECT_EQ(Request("cmd.backup.restore", "str_map", bus::StrMap{{"href", "v2/x/backups/y"}},
                    "evt.backup.restore_report"),
            (bus::StrMap{{"op_status", "error"}, {"op_error", "SR error: site busy"}}));
  EXPECT_EQ(ToolRuns().back(),
            (Call{"-r", "--jwt-token", kBackupToken, "--file-path", "v2/x/backups/y"}));
  EXPECT_EQ(relay_->SyncRequests().size(), 2u);

  // The daemon still serves: the lock was given back.
  EXPECT_EQ(Request("cmd.backup.restore", "str_map", bus::StrMap{{"href", " "}},
                    "evt.backup.restore_report"),
            (bus::StrMap{{"op_status", "error"}, {"op_error", "missing restore link"}}));
  EXPECT_EQ(ToolRuns().size(), 2u);
  ExpectNoTokenInTheLog();
}

}  // namespace
}  // namespace vlbodvar
