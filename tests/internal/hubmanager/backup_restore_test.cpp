// Backup and restore runs of the backup tool: the exact argument lists, the cloud paths, the
// token and site preparation through the relay, and what a failure gives back.

#include "internal/hubmanager/backup_restore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "command/deadlines.h"
#include "internal/hubmanager/relay_responder.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/fake_executor.h"
#include "support/log_capture.h"

namespace vlbodvar::internal::hubmanager {
namespace {

using namespace std::chrono_literals;
using testing::FakeBus;
using testing::FakeClock;
using testing::FakeExecutor;
using testing::LogCapture;
using testing::RelayResponder;
using Call = FakeExecutor::Call;

constexpr char kToken[] = "eyJhbGciOiJIUzI1NiJ9.YmFja3VwLXRva2Vu.sig-91c2";

Call Backup(const std::string& token, const std::string& path) {
  return {"sudo",
          "-u",
          "vl-backup-restore",
          "/usr/bin/backup-restore",
          "-b",
          "--jwt-token",
          token,
          "--upload-path",
          path};
}
Call Restore(const std::string& token, const std::string& path) {
  return {"sudo",
          "-u",
          "vl-backup-restore",
          "/usr/bin/backup-restore",
          "-r",
          "--jwt-token",
          token,
          "--file-path",
          path};
}

// The relay: a token (or a token answer of the wrong form when `token` is empty) and
// diagnostics naming `site_id` (no SiteId key when it is empty).
struct Relay {
  std::optional<std::string> token = kToken;
  std::string site_id = "S1";
};

bus::ZentMessage WrongFormToken() {
  return bus::NewStrMapMessage("evt.skyrelay.auth_token_report", "auth-api", {{"token", kToken}});
}

bool MentionsToken(const LogCapture& logs) {
  for (const auto& line : logs.Lines()) {
    if (line.dump().find(kToken) != std::string::npos) return true;
  }
  return false;
}

class BackupRestoreTest : public ::testing::Test {
 protected:
  BackupRestoreTest()
      : bus_(std::make_shared<FakeBus>()),
        clock_(std::make_shared<FakeClock>()),
        manager_(
            std::make_shared<HubManager>(bus_, CloudApiRootUrls{"https://p", "https://b"}, clock_)),
        backup_(manager_, executor_) {}

  void ServeRelay(Relay relay) {
    relay_ = std::make_unique<RelayResponder>(
        bus_, [relay](const bus::ZentMessage& request) -> std::optional<bus::ZentMessage> {
          if (request.Type == kTokenRequestType) {
            if (!relay.token) return WrongFormToken();
            return bus::NewStringMessage("evt.skyrelay.auth_token_report", "auth-api",
                                         *relay.token);
          }
          common::Json diagnostics = {{"Env", "prod"}, {"ConnectionState", "CONNECTED"}};
          if (!relay.site_id.empty()) diagnostics["SiteId"] = relay.site_id;
          return bus::NewObjectMessage("evt.skyrelay.diagnostics_report", "skyrelay",
                                       std::move(diagnostics));
        });
  }
  size_t RequestsOf(const std::string& type) const {
    size_t count = 0;
    for (const auto& sent : bus_->SentTo(kSkyRelayCommandTopic)) count += sent.msg.Type == type;
    return count;
  }

  std::shared_ptr<FakeBus> bus_;
  std::shared_ptr<FakeClock> clock_;
  FakeExecutor executor_;
  std::shared_ptr<HubManager> manager_;
  BackupRestore backup_;
  std::unique_ptr<RelayResponder> relay_;
};

TEST(CloudPaths, BackupAndRestorePathsFromTheSiteAndTheReference) {
  EXPECT_EQ(BackupCloudPath("S1"), "v2/S1/backups/");
  EXPECT_EQ(BackupCloudPath(""), "v2//backups/");

  struct Case {
    std::string reference;
    std::string path;
    bool built;
  };
  const std::vector<Case> cases = {
      {"hub/backups/2024-01-01.tar.gz", "v2/S1/backups/2024-01-01.tar.gz/", true},
      {"https://x/hub/backups/a.tgz", "v2/S1/backups/https://x/a.tgz/", true},
      // Without the slash there is nothing to remove: the whole reference goes in.
      {"some/hub/backups", "v2/S1/backups/some/hub/backups/", true},
      // Only the first occurrence is removed.
      {"hub/backups/x/hub/backups/y", "v2/S1/backups/x/hub/backups/y/", true},
      {"v2/S9/backups/2023.tar.gz", "v2/S9/backups/2023.tar.gz", false},
      {"hub/backup/x", "hub/backup/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    bool built = !c.built;
    EXPECT_EQ(RestoreCloudPath(c.reference, "S1", &built), c.path);
    EXPECT_EQ(built, c.built);
  }
}

TEST_F(BackupRestoreTest, BackupRunsTheToolWithTokenAndSitePathAndAGenerousDeadline) {
  LogCapture logs(log::Level::kTrace);
  ServeRelay({});
  const BackupResult result = backup_.RunBackupProcess();
  EXPECT_FALSE(result.error) << result.error.Message();
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(executor_.Calls(), std::vector<Call>{Backup(kToken, "v2/S1/backups/")});
  EXPECT_EQ(executor_.Deadlines(), std::vector<common::Duration>{2h});
  EXPECT_EQ(logs.WithMessage("Starting system backup process").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Empty site-id , loading from SR").size(), 1u);
  EXPECT_EQ(logs.WithMessage("Backup full cloud path :v2/S1/backups/").size(), 1u);

  // Token and site are cached now: the next run asks the relay nothing.
  const size_t asked = bus_->SentTo(kSkyRelayCommandTopic).size();
  EXPECT_FALSE(backup_.RunRestoreProcess("hub/backups/2024-01-01.tar.gz").error);
  EXPECT_EQ(bus_->SentTo(kSkyRelayCommandTopic).size(), asked);
  EXPECT_EQ(executor_.Calls().back(), Restore(kToken, "v2/S1/backups/2024-01-01.tar.gz/"));
  EXPECT_EQ(logs.WithMessage("Restore full cloud path :v2/S1/backups/2024-01-01.tar.gz/").size(),
            1u);
  EXPECT_FALSE(MentionsToken(logs));
}

TEST_F(BackupRestoreTest, RestoreOfAnotherReferencePassesItUnchangedWithoutAPathLine) {
  LogCapture logs(log::Level::kTrace);
  ServeRelay({});
  EXPECT_FALSE(backup_.RunRestoreProcess("v2/S1/backups/old.tgz/").error);
  EXPECT_EQ(executor_.Calls(), std::vector<Call>{Restore(kToken, "v2/S1/backups/old.tgz/")});
  EXPECT_EQ(logs.WithMessage("Starting system restore process").size(), 1u);
  EXPECT_TRUE(logs.WithPrefix("Restore full cloud path :").empty());
}

// A relay without a site: the run goes on with an empty one, and the diagnostics are asked
// again next time.
// Only the cloud's backup paths reach the tool: nothing that reads as an option or climbs out
// of the site's backups, and no reference that is not in the cloud's path form.
TEST_F(BackupRestoreTest, RestoreRefusesReferencesOutsideTheCloudsBackupPaths) {
  ServeRelay({});
  for (const std::string& reference : std::vector<std::string>{
           "/etc/shadow", "-rf", "--help", "v2/S1/backups/../../../etc/", "v2/S1/backups/-x/",
           "v2/S1/backups/.hidden", "v2/S1/backups/", "v2/S1/backups//x", "v2/S1/other/x",
           "hub/backups/../../etc", "hub/backups/-x", "https://x/hub/backups/a.tgz",
           "v2/S1/backups/a b", "v2/S1/backups/a\nb"}) {
    SCOPED_TRACE(reference);
    const BackupResult result = backup_.RunRestoreProcess(reference);
    ASSERT_TRUE(result.error);
    EXPECT_NE(result.text.find("is not a backup path of the cloud"), std::string::npos);
  }
  EXPECT_TRUE(executor_.Calls().empty());
  for (const std::string reference :
       {"v2/S1/backups/2023.tar.gz", "v2/S1/backups/hub/2024-01-01T10:00:00Z/",
        "hub/backups/a.b"}) {
    EXPECT_FALSE(backup_.RunRestoreProcess(reference).error) << reference;
  }
  EXPECT_EQ(executor_.Calls().size(), 3u);
}

TEST_F(BackupRestoreTest, ATokenThatIsNotAJwtRunsNothing) {
  for (const std::string token : {"-x", "--help", "a..b", ".a", "a.", "a b", "a/b"}) {
    SCOPED_TRACE(token);
    FakeExecutor executor;
    auto bus = std::make_shared<FakeBus>();
    auto manager = std::make_shared<HubManager>(bus, CloudApiRootUrls{}, clock_);
    BackupRestore backup(manager, executor);
    RelayResponder relay(bus, [token](const bus::ZentMessage& request) {
      if (request.Type == kTokenRequestType) {
        return bus::NewStringMessage("evt.skyrelay.auth_token_report", "auth-api", token);
      }
      return bus::NewObjectMessage("evt.skyrelay.diagnostics_report", "skyrelay",
                                   common::Json{{"SiteId", "S1"}});
    });
    const BackupResult result = backup.RunBackupProcess();
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.text, "the cloud token is not a JWT; the backup tool is not run");
    EXPECT_TRUE(executor.Calls().empty());
  }
}

TEST_F(BackupRestoreTest, EmptySiteDoesNotStopTheRun) {
  ServeRelay({.site_id = ""});
  EXPECT_FALSE(backup_.RunBackupProcess().error);
  EXPECT_FALSE(backup_.RunBackupProcess().error);
  EXPECT_EQ(executor_.Calls(),
            (std::vector<Call>{Backup(kToken, "v2//backups/"), Backup(kToken, "v2//backups/")}));
  EXPECT_EQ(RequestsOf(kDiagnosticsRequestType), 2u);
  EXPECT_EQ(RequestsOf(kTokenRequestType), 1u);
}

TEST_F(BackupRestoreTest, NoTokenRunsNothing) {
  struct Case {
    const char* label;
    bool silent;  // the relay does not answer at all (else a token of the wrong form)
    std::string error;
  };
  for (const Case& c : {Case{"wrong form", false,
                             "wrong value type. expected string, got val_t "
                             "\"str_map\""},
                        Case{"silent", true, "request timed out"}}) {
    SCOPED_TRACE(c.label);
    FakeExecutor executor;
    auto bus = std::make_shared<FakeBus>();
    auto clock = std::make_shared<FakeClock>(FakeClock::TimePoint(), c.silent);
    auto manager = std::make_shared<HubManager>(bus, CloudApiRootUrls{}, clock);
    BackupRestore backup(manager, executor);
    std::optional<RelayResponder> relay;
    if (!c.silent) {
      relay.emplace(bus, [](const bus::ZentMessage&) { return WrongFormToken(); });
    }
    for (const BackupResult& result :
         {backup.RunBackupProcess(), backup.RunRestoreProcess("hub/backups/a")}) {
      EXPECT_EQ(result.error.Message(), c.error);
      EXPECT_EQ(result.text, "hub can't get jwt token from cloud ");
    }
    EXPECT_TRUE(executor.Calls().empty());
  }
}

// The tool's standard error is the answer's text; the token never shows in it or in a log
// line, even where the tool's own words repeat it.
TEST_F(BackupRestoreTest, ToolFailureGivesItsStandardErrorWithoutTheToken) {
  LogCapture logs(log::Level::kTrace);
  ServeRelay({});
  executor_.Expect("sudo", std::string("upload refused for ") + kToken + ": quota\n",
                   common::Error("exit status 3"));
  BackupResult result = backup_.RunBackupProcess();
  EXPECT_EQ(result.error.Message(), "exit status 3");
  EXPECT_EQ(result.text, "upload refused for [token]: quota\n");
  EXPECT_EQ(logs.WithMessage("Backup cmd err :upload refused for [token]: quota\n").size(), 1u);

  executor_.Expect("sudo", "", common::Error("fork/exec sudo: No such file or directory"));
  result = backup_.RunRestoreProcess("hub/backups/a");
  EXPECT_EQ(result.error.Message(), "fork/exec sudo: No such file or directory");
  EXPECT_EQ(result.text, "");
  EXPECT_EQ(logs.WithMessage("Restore cmd err :").size(), 1u);
  EXPECT_FALSE(MentionsToken(logs));
}

// The tool may run for hours: a stop of the program reaches it (the runner then gives it the
// stop allowance and ends it).
TEST_F(BackupRestoreTest, AStopOfTheProgramReachesTheTool) {
  ServeRelay({});
  std::stop_source stop;
  EXPECT_FALSE(backup_.RunBackupProcess(stop.get_token()).error);
  EXPECT_FALSE(backup_.RunRestoreProcess("hub/backups/a", stop.get_token()).error);
  EXPECT_FALSE(backup_.RunBackupProcess().error);
  const std::optional<common::Duration> allowance = command::StopAllowance();
  EXPECT_EQ(executor_.StopAllowances(),
            (std::vector<std::optional<common::Duration>>{allowance, allowance, std::nullopt}));
}

// A stop while the relay is asked for the token or the site ends the wait at once, starts no
// tool and fails the run as a stop of the tool does. The relay stays silent on the request the
// stop comes in; time stands still, so only the stop can end that wait.
TEST(BackupRestoreStop, AStopWhileTheRelayIsAskedEndsTheRunAsAStoppedTool) {
  struct Case {
    const char* label;
    const char* silent_on;  // the request the relay leaves unanswered
    bool restore;
  };
  for (const Case& c : {Case{"token, backup", kTokenRequestType, false},
                        Case{"token, restore", kTokenRequestType, true},
                        Case{"site, backup", kDiagnosticsRequestType, false},
                        Case{"site, restore", kDiagnosticsRequestType, true}}) {
    SCOPED_TRACE(c.label);
    auto bus = std::make_shared<FakeBus>();
    auto clock = std::make_shared<FakeClock>();
    auto manager = std::make_shared<HubManager>(bus, CloudApiRootUrls{}, clock);
    FakeExecutor executor;
    BackupRestore backup(manager, executor);
    std::promise<void> asked;
    RelayResponder relay(bus, [&c, &asked](const bus::ZentMessage& request) {
      std::optional<bus::ZentMessage> answer;
      if (request.Type == c.silent_on) {
        asked.set_value();
        return answer;
      }
      answer = bus::NewStringMessage("evt.skyrelay.auth_token_report", "auth-api", kToken);
      return answer;
    });

    const auto start = clock->Monotonic();
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] {
      return c.restore ? backup.RunRestoreProcess("hub/backups/a", stop.get_token())
                       : backup.RunBackupProcess(stop.get_token());
    });
    // The stop comes while the run waits for the unanswered request.
    ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(clock->WaitForSleepers(1));
    stop.request_stop();
    // Were the wait blind to the stop, it would end only with its time-out.
    if (run.wait_for(10s) == std::future_status::timeout) clock->Advance(30s);
    const BackupResult result = run.get();
    EXPECT_EQ(clock->Monotonic(), start) << "the run waited out the relay's time";
    EXPECT_EQ(result.error.Message(),
              "\"/usr/bin/backup-restore\" was ended by a stop of the program");
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(executor.Calls().empty());
    EXPECT_EQ(bus->ChannelCount(), 0u);
  }
}

// The runner keeps only the end of a long standard error; a token cut in two there is masked
// all the same, and only then.
TEST_F(BackupRestoreTest, CutStandardErrorShowsNoPartOfTheToken) {
  ServeRelay({});
  struct Case {
    std::string kept;  // as the runner gives it
    bool cut;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ig-91c2: quota\n", true, "[token]: quota\n"},
      {"2 left\n", true, "[token] left\n"},
      {"2 left\n", false, "2 left\n"},
      {"quota\n", true, "quota\n"},
      {std::string("upload refused for ") + kToken + "\n", true, "upload refused for [token]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    LogCapture logs(log::Level::kTrace);
    executor_.SetResponder([&c](const Call&) {
      return command::Output{c.kept, common::Error("exit status 1"), c.cut};
    });
    const BackupResult result = backup_.RunBackupProcess();
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(logs.WithPrefix("the backup tool wrote more on standard error").size(),
              c.cut ? 1u : 0u);
    EXPECT_FALSE(MentionsToken(logs));
  }
}

}  // namespace
}  // namespace vlbodvar::internal::hubmanager
