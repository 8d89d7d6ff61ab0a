// "cmd.backup.execute" and "cmd.backup.restore" through the dispatcher, with the real hub
// manager and backup component over a fake bus (the cloud relay played on it), a fake runner
// and a manual clock: the tool's argument lists, the reports and their keys, the relay's resync
// after a restore, the lock and the batch flag.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "command/deadlines.h"
#include "handler/dispatcher_messages.h"
#include "handler/zent_cmd_handler.h"
#include "internal/hubmanager/backup_restore.h"
#include "internal/hubmanager/relay_responder.h"
#include "internal/locker/locker.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/fake_executor.h"
#include "support/log_capture.h"

namespace vlbodvar::handler {
namespace {

using namespace test;

using namespace std::chrono_literals;
using internal::hubmanager::BackupRestore;
using internal::hubmanager::HubManager;
using Call = testing::FakeExecutor::Call;

// The token the relay hands out; MentionsToken looks for this exact text in the captured logs and
// in every evt.backup.* message, and it must appear in neither.
constexpr char kToken[] = "eyJhbGciOiJIUzI1NiJ9.ZGlzcGF0Y2hlcg.sig-5d01";
// The relay's command topic: AnswersTo leaves out messages sent here, and ResyncRequests reads
// only these.
constexpr const char* kRelayCommandTopic = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
// The relay's event topic: the resync request names it as its reply topic, and after each restore
// the test expects no subscription left on it.
constexpr const char* kRelayEventTopic = "pt:j1/mt:evt/rt:app/rn:skyrelay/ad:1";
// The op_error text expected when the relay never answers the token request; the trailing space is
// part of the expected text.
constexpr const char* kNoToken = "hub can't get jwt token from cloud ";

// The expected backup run: the tool runs through sudo as its own user with -b, and the upload path
// carries the site S1 that the relay's diagnostics report.
const Call kBackupCall{"sudo",        "-u",   "vl-backup-restore", "/usr/bin/backup-restore", "-b",
                       "--jwt-token", kToken, "--upload-path",     "v2/S1/backups/"};
// The same prefix as kBackupCall, but with -r and the file path the handler resolved from the
// request's href.
Call RestoreCall(const std::string& path) {
  return {"sudo",
          "-u",
          "vl-backup-restore",
          "/usr/bin/backup-restore",
          "-r",
          "--jwt-token",
          kToken,
          "--file-path",
          path};
}

// How the relay answers the site resync.
enum class Sync { kOk, kFailed, kFailedWithoutText, kNoStatus, kNotAMap, kSilent };

// A null-valued request; passing an empty resp_to tests the fallback of the report to kEventTopic.
bus::ZentMessage Backup(const std::string& resp_to = kRspTopic) {
  bus::ZentMessage m = bus::NewNullMessage("cmd.backup.execute", "vlbodvar");
  m.ResponseToTopic = resp_to;
  return m;
}
// With no href the map stays empty, which the "no href" case uses to reach the missing-link error.
bus::ZentMessage Restore(std::optional<std::string> href, const std::string& resp_to = kRspTopic) {
  bus::StrMap value;
  if (href) value["href"] = *href;
  bus::ZentMessage m = bus::NewStrMapMessage("cmd.backup.restore", "vlbodvar", value);
  m.ResponseToTopic = resp_to;
  return m;
}

// Real hub manager, backup component and locker over the fake bus, runner and clock. The in-class
// initializers run in declaration order, so bus_ and clock_ exist before manager_, and manager_
// and executor_ exist before backup_.
class BackupCommandsTest : public ::testing::Test {
 protected:
  BackupCommandsTest() {
    ZentCmdHandler::Collaborators c;
    c.mqtt = bus_;
    c.locker = &locker_;
    c.backup = &backup_;
    c.clock = clock_;
    // The handler is built in the body, so every collaborator it is given has already been
    // constructed.
    handler_ = ZentCmdHandler::New(std::move(c));
  }

  // The relay answers the token and the diagnostics (site S1) unless `token` is false, and the
  // resync as set by SetSync.
  void ServeRelay(bool token = true) {
    // A request the callback answers with nullopt gets no reply; the token-less and silent cases
    // use this to make the handler wait.
    relay_ = std::make_unique<testing::RelayResponder>(
        bus_, [this, token](const bus::ZentMessage& request) -> std::optional<bus::ZentMessage> {
          if (request.Type == "cmd.skyrelay.get_auth_token") {
            if (!token) return std::nullopt;
            return bus::NewStringMessage("evt.skyrelay.auth_token_report", "auth-api", kToken);
          }
          if (request.Type == "cmd.skyrelay.get_diagnostics") {
            return bus::NewObjectMessage("evt.skyrelay.diagnostics_report", "skyrelay",
                                         {{"Env", "prod"}, {"SiteId", "S1"}});
          }
          // Any other request type is left unanswered.
          if (request.Type != "cmd.site.sync") return std::nullopt;
          return SyncAnswer();
        });
  }
  void SetSync(Sync sync) {
    // The lock matters because the relay callback reads sync_ through SyncAnswer while a route may
    // be running on another thread, as in the silent-resync test.
    std::lock_guard lock(mutex_);
    sync_ = sync;
  }
  // kFailedWithoutText has a status other than "ok" and no "error" key, kNoStatus has no "status"
  // key, and kNotAMap has a plain string instead of a map.
  std::optional<bus::ZentMessage> SyncAnswer() {
    std::lock_guard lock(mutex_);
    const char* type = "evt.site.sync_report";
    switch (sync_) {
      case Sync::kOk:
        return bus::NewStrMapMessage(type, "skyrelay", {{"status", "ok"}});
      case Sync::kFailed:
        return bus::NewStrMapMessage(type, "skyrelay",
                                     {{"status", "failed"}, {"error", "site locked"}});
      case Sync::kFailedWithoutText:
        return bus::NewStrMapMessage(type, "skyrelay", {{"status", "busy"}});
      case Sync::kNoStatus:
        return bus::NewStrMapMessage(type, "skyrelay", {{"error", "what"}});
      case Sync::kNotAMap:
        return bus::NewStringMessage(type, "skyrelay", "ok");
      case Sync::kSilent:
        return std::nullopt;
    }
    // This line is reached only for a value outside the enumerators; it keeps every path
    // returning.
    return std::nullopt;
  }

  // The message is routed directly on the test's thread without Start, so the handling has
  // finished and its Outcome can be checked when this returns.
  Outcome Route(const bus::ZentMessage& message, bool is_batch = false) {
    return handler_->RouteZentMessage(Inbound(message), is_batch);
  }

  // The reports published in answer to `request`.
  std::vector<testing::FakeBus::Sent> AnswersTo(const bus::ZentMessage& request) const {
    std::vector<testing::FakeBus::Sent> found;
    for (auto& sent : bus_->SentMessages()) {
      // Only messages correlated to the request count, and those sent to the relay are left out,
      // so what remains is what the requester received.
      if (sent.msg.CorrelationID == request.UID && sent.topic != kRelayCommandTopic) {
        found.push_back(sent);
      }
    }
    return found;
  }
  std::vector<bus::ZentMessage> ResyncRequests() const {
    std::vector<bus::ZentMessage> found;
    for (auto& sent : bus_->SentTo(kRelayCommandTopic)) {
      // The filter by type leaves out the other requests sent to the relay on this topic.
      if (sent.msg.Type == "cmd.site.sync") found.push_back(sent.msg);
    }
    return found;
  }
  bool LockFree() {
    // Lock returns an error while the lock is held, so a truthy result means busy; on success the
    // lock is released at once, leaving it as it was found.
    if (locker_.Lock(Inbound(Backup()))) return false;
    locker_.Unlock();
    return true;
  }
  bool MentionsToken() const {
    // Each captured line is dumped to text and searched whole.
    for (const auto& line : logs_.Lines()) {
      if (line.dump().find(kToken) != std::string::npos) return true;
    }
    for (const auto& sent : bus_->SentMessages()) {
      // rfind with position 0 is a prefix test, so only messages whose type starts with
      // evt.backup. are serialized and searched.
      if (sent.msg.Type.rfind("evt.backup.", 0) == 0 &&
          sent.msg.SerializeToJson().value().find(kToken) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Trace level captures every line, so MentionsToken also covers the most detailed logging.
  testing::LogCapture logs_{log::Level::kTrace};
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  testing::FakeExecutor executor_;
  // The manager gets the manual clock, so its waits for the relay pass only when the test advances
  // clock_ or turns on auto-advance.
  std::shared_ptr<HubManager> manager_ =
      std::make_shared<HubManager>(bus_, internal::hubmanager::CloudApiRootUrls{}, clock_);
  BackupRestore backup_{manager_, executor_};
  internal::locker::OperationLocker locker_;
  std::shared_ptr<ZentCmdHandler> handler_;
  std::mutex mutex_;
  // sync_ is guarded by mutex_ and starts at kOk.
  Sync sync_ = Sync::kOk;
  // relay_ is declared last, so it is destroyed first, before mutex_ and sync_, which its callback
  // uses.
  std::unique_ptr<testing::RelayResponder> relay_;
};

TEST_F(BackupCommandsTest, BackupAnswersItsReportByReplyWithFallback) {
  ServeRelay();
  struct Case {
    const char* label;
    std::string stderr_text;  // with an error: the tool fails
    common::Error error;
    std::string op_status;
  };
  const Case cases[] = {
      {"success", "", {}, "ok"},
      {"failure", "cannot reach storage\n", common::Error("exit status 1"), "error"},
  };
  // Each case runs twice, once with a response topic and once with none, which gives four runs in
  // total.
  for (const Case& c : cases) {
    for (const std::string& resp_to : {std::string(kRspTopic), std::string()}) {
      SCOPED_TRACE(std::string(c.label) + " to '" + resp_to + "'");
      // The tool's stderr goes to op_error word for word, newline included; the success case
      // queues an empty stderr, so its op_error is empty.
      executor_.Expect("sudo", c.stderr_text, c.error);
      const bus::ZentMessage request = Backup(resp_to);
      const Outcome outcome = Route(request);
      // Even a failed backup gives no routing error; the failure is reported only in the report.
      EXPECT_FALSE(outcome.error);
      EXPECT_EQ(executor_.Calls().back(), kBackupCall);
      const auto answers = AnswersTo(request);
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].topic, resp_to.empty() ? kEventTopic : resp_to);
      EXPECT_EQ(answers[0].msg.Type, "evt.backup.report");
      EXPECT_EQ(answers[0].msg.Service, "vlbodvar");
      EXPECT_EQ(answers[0].msg.ValueType, "str_map");
      EXPECT_EQ(answers[0].msg.GetStrMapValue().value(),
                (bus::StrMap{{"op_status", c.op_status}, {"op_error", c.stderr_text}}));
      ASSERT_TRUE(outcome.response);
      // The returned response is the message that was published, with the same UID.
      EXPECT_EQ(outcome.response->UID, answers[0].msg.UID);
      EXPECT_TRUE(LockFree());
    }
  }
  // The failure is logged once per failing run, and the failing case runs twice.
  EXPECT_EQ(logs_.WithMessage("Operation completed with status :exit status 1").size(), 2u);
  EXPECT_FALSE(MentionsToken());
}

TEST_F(BackupCommandsTest, NoTokenAnswersWithoutRunningTheTool) {
  ServeRelay(/*token=*/false);
  // The relay never answers the token, so the wait for it would otherwise block until the clock
  // was advanced.
  clock_->SetAutoAdvance(true);  // the relay's 30 s pass at once
  const bus::ZentMessage backup = Backup();
  // A backup without a token gives no routing error and reports kNoToken, while the restore below
  // returns "request timed out" as its error.
  EXPECT_FALSE(Route(backup).error);
  ASSERT_EQ(AnswersTo(backup).size(), 1u);
  EXPECT_EQ(AnswersTo(backup)[0].msg.GetStrMapValue().value(),
            (bus::StrMap{{"op_status", "error"}, {"op_error", kNoToken}}));

  const bus::ZentMessage restore = Restore("hub/backups/a");
  EXPECT_EQ(Route(restore).error.Message(), "request timed out");
  ASSERT_EQ(AnswersTo(restore).size(), 1u);
  EXPECT_EQ(AnswersTo(restore)[0].msg.GetStrMapValue().value(),
            (bus::StrMap{{"op_status", "error"}, {"op_error", "request timed out"}}));
  EXPECT_TRUE(executor_.Calls().empty());
  EXPECT_TRUE(ResyncRequests().empty());
}

TEST_F(BackupCommandsTest, RestoreRunsTheToolThenTheResyncAndAnswersEachOutcome) {
  ServeRelay();
  struct Case {
    const char* label;
    bus::ZentMessage request;
    Sync sync;
    bool tool_fails;
    std::optional<std::string> tool_path;  // none: the tool is not run
    bool resync;                           // whether the relay is asked to resync
    std::string op_error;                  // empty: "ok"
    std::string log;
  };
  // A string value instead of a string map; it is routed after the table to reach the parsing
  // error.
  bus::ZentMessage not_a_map = bus::NewStringMessage("cmd.backup.restore", "vlbodvar", "x");
  not_a_map.ResponseToTopic = kRspTopic;
  // The double space before "completed" is part of the logged text.
  const std::string restore_log =
      "Operation [cmd.backup.restore][restore process]  completed "
      "with status :";
  const std::string resync_log =
      "Operation [cmd.backup.restore][sr resync]  completed with status :";
  // The expected tool paths show how href becomes a file path: "hub/backups/2024-01-01.tar.gz"
  // becomes "v2/S1/backups/2024-01-01.tar.gz/" with the site from the diagnostics and a trailing
  // slash, while "v2/S7/backups/x" is passed through unchanged.
  const std::vector<Case> cases = {
      {"resync ok", Restore("hub/backups/2024-01-01.tar.gz"), Sync::kOk, false,
       "v2/S1/backups/2024-01-01.tar.gz/", true, "",
       "Operation [cmd.backup.restore][response publishing]  completed with status :ok"},
      {"other reference", Restore("v2/S7/backups/x"), Sync::kOk, false, "v2/S7/backups/x", true, "",
       "Operation [cmd.backup.restore][response publishing]  completed with status :ok"},
      {"resync failed", Restore("hub/backups/b"), Sync::kFailed, false, "v2/S1/backups/b/", true,
       "SR error: site locked", resync_log + "SR error: site locked"},
      {"resync failed without text", Restore("hub/backups/b"), Sync::kFailedWithoutText, false,
       "v2/S1/backups/b/", true, "SR error: ", resync_log + "SR error: "},
      {"resync without status", Restore("hub/backups/b"), Sync::kNoStatus, false,
       "v2/S1/backups/b/", true, "missing status in SR response",
       resync_log + "missing status in SR response"},
      {"tool fails", Restore("hub/backups/c"), Sync::kOk, true, "v2/S1/backups/c/", false,
       "exit status 2", restore_log + "exit status 2"},
      {"no href", Restore(std::nullopt), Sync::kOk, false, std::nullopt, false,
       "missing restore link", restore_log + "missing restore link"},
      {"blank href", Restore(" \t\n "), Sync::kOk, false, std::nullopt, false,
       "missing restore link", restore_log + "missing restore link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetSync(c.sync);
    // Calls, resync requests and log lines build up across the cases in one fixture, so each case
    // compares against counts taken before it runs.
    const size_t calls_before = executor_.Calls().size();
    const size_t resyncs_before = ResyncRequests().size();
    const size_t logged_before = logs_.WithMessage(c.log).size();
    // Only a failing case queues an expectation; otherwise the run counts as a success. On failure
    // the restore reports the error text, "exit status 2", not the stderr text.
    if (c.tool_fails) executor_.Expect("sudo", "bad archive\n", common::Error("exit status 2"));

    const Outcome outcome = Route(c.request);

    const auto calls = executor_.Calls();
    if (c.tool_path) {
      ASSERT_EQ(calls.size(), calls_before + 1);
      EXPECT_EQ(calls.back(), RestoreCall(*c.tool_path));
    } else {
      EXPECT_EQ(calls.size(), calls_before);
    }
    // A resync is requested only after the tool has succeeded.
    EXPECT_EQ(ResyncRequests().size(), resyncs_before + (c.resync ? 1 : 0));
    const auto answers = AnswersTo(c.request);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].topic, kRspTopic);
    EXPECT_EQ(answers[0].msg.Type, "evt.backup.restore_report");
    EXPECT_EQ(answers[0].msg.ValueType, "str_map");
    EXPECT_EQ(answers[0].msg.GetStrMapValue().value(),
              (bus::StrMap{{"op_status", c.op_error.empty() ? "ok" : "error"},
                           {"op_error", c.op_error}}));
    // On success the routing error is empty, so its message equals the empty op_error.
    EXPECT_EQ(outcome.error.Message(), c.op_error);
    EXPECT_EQ(logs_.WithMessage(c.log).size(), logged_before + 1) << c.log;
    // No subscription to the relay's event topic is left behind, whatever the outcome.
    EXPECT_EQ(bus_->Subscriptions().count(kRelayEventTopic), 0u);
    EXPECT_TRUE(LockFree());
  }
  // The resync request as the relay expects it; the program's own response topic stays held.
  const auto resync = ResyncRequests().at(0);
  EXPECT_EQ(resync.Service, "skyrelay");
  EXPECT_EQ(resync.ValueType, "string");
  EXPECT_EQ(resync.GetStringValue().value(), "full");
  EXPECT_EQ(resync.ResponseToTopic, kRelayEventTopic);
  EXPECT_EQ(bus_->Subscriptions().count(internal::hubmanager::kResponseTopic), 1u);

  // A value that is no string map is answered with its decoding error.
  SetSync(Sync::kOk);
  const Outcome outcome = Route(not_a_map);
  ASSERT_TRUE(outcome.error);
  ASSERT_EQ(AnswersTo(not_a_map).size(), 1u);
  EXPECT_EQ(AnswersTo(not_a_map)[0].msg.GetStrMapValue().value(),
            (bus::StrMap{{"op_status", "error"}, {"op_error", outcome.error.Message()}}));
  // This log line has a single space before "completed", unlike the other restore stages.
  EXPECT_EQ(logs_
                .WithMessage("Operation [cmd.backup.restore][parsing] completed with status :" +
                             outcome.error.Message())
                .size(),
            1u);
  // So is a resync report that is no string map.
  SetSync(Sync::kNotAMap);
  const bus::ZentMessage odd = Restore("hub/backups/d");
  EXPECT_TRUE(Route(odd).error);
  // Only the status is checked here; the decoding text comes from the message library.
  EXPECT_EQ(AnswersTo(odd)[0].msg.GetStrMapValue().value().at("op_status"), "error");
  EXPECT_FALSE(MentionsToken());
}

// A silent relay holds the restore, and the lock, for 180 s of the program's clock.
TEST_F(BackupCommandsTest, SilentResyncTimesOutAfterThreeMinutesHoldingTheLock) {
  ServeRelay();
  SetSync(Sync::kSilent);
  // Token and site are cached first, so the resync is the only wait on the clock.
  ASSERT_TRUE(manager_->CloudApiJwtToken().ok());
  ASSERT_FALSE(manager_->LoadSkyRelayDiagnostics().second);

  const bus::ZentMessage request = Restore("hub/backups/e");
  // The route blocks on the manual clock, so it runs on another thread while this thread advances
  // time.
  auto outcome = std::async(std::launch::async, [&] { return Route(request); });
  // The route now sleeps on the clock, which means the resync wait has begun.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_FALSE(LockFree());
  clock_->Advance(179s);
  // After 179 s the route is still waiting; 50 ms of real time is given to show that nothing has
  // finished.
  EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(AnswersTo(request).empty());
  // The 180th second ends the wait.
  clock_->Advance(1s);
  EXPECT_EQ(outcome.get().error.Message(), "request timed out");
  ASSERT_EQ(AnswersTo(request).size(), 1u);
  EXPECT_EQ(AnswersTo(request)[0].msg.GetStrMapValue().value(),
            (bus::StrMap{{"op_status", "error"}, {"op_error", "request timed out"}}));
  EXPECT_EQ(bus_->Subscriptions().count(kRelayEventTopic), 0u);
  EXPECT_TRUE(LockFree());
}

// The tool may run for hours; a stop of the dispatcher reaches it, so the stop ends within its
// bound and the requester still gets its report.
TEST_F(BackupCommandsTest, AStopOfTheDispatcherEndsARunningBackup) {
  ServeRelay();
  std::promise<void> running;
  // The fake runner hands this responder the stop token of the run.
  executor_.SetStopResponder([&running](const Call&, std::stop_token stop) {
    running.set_value();
    // The runner's part: the tool runs until the stop ends it.
    std::mutex mu;
    std::condition_variable_any ended;
    std::unique_lock lock(mu);
    // The predicate is never true, so the wait returns only when a stop is requested on the token.
    ended.wait(lock, stop, [] { return false; });
    return command::Output{"terminated\n",
                           common::Error("\"/usr/bin/backup-restore\" was ended by a stop of the "
                                         "program")};
  });
  // Start returns an empty error on success; the request must go through the running dispatcher so
  // that Stop has a handling to reach.
  ASSERT_FALSE(handler_->Start());
  const bus::ZentMessage request = Backup();
  EXPECT_EQ(bus_->Inject(kCommandTopic, request), 1);
  // The stop must arrive while the tool is running, not before it starts.
  ASSERT_EQ(running.get_future().wait_for(10s), std::future_status::ready);

  auto stopped = std::async(std::launch::async, [&] { return handler_->Stop(); });
  // Were the run blind to the stop, the dispatcher would give up after its bound.
  if (stopped.wait_for(5s) == std::future_status::timeout) clock_->Advance(kStopBound);
  EXPECT_FALSE(stopped.get());
  // The runner was called once, with the allowance given by command::StopAllowance().
  EXPECT_EQ(executor_.StopAllowances(),
            std::vector<std::optional<common::Duration>>{command::StopAllowance()});
  ASSERT_EQ(AnswersTo(request).size(), 1u);
  // For the backup, op_error is the runner's stderr, not its error message.
  EXPECT_EQ(AnswersTo(request)[0].msg.GetStrMapValue().value(),
            (bus::StrMap{{"op_status", "error"}, {"op_error", "terminated\n"}}));
}

// A stop of the dispatcher while the relay is asked for the token ends the wait at once: no
// tool runs, and the requester gets the report of a run that the stop ended.
TEST_F(BackupCommandsTest, AStopOfTheDispatcherEndsTheWaitForTheToken) {
  ServeRelay(/*token=*/false);
  const std::string stopped_text = "\"/usr/bin/backup-restore\" was ended by a stop of the program";
  struct Case {
    bus::ZentMessage request;
    bus::StrMap report;
  };
  const Case cases[] = {
      {Backup(), {{"op_status", "error"}, {"op_error", ""}}},
      {Restore("hub/backups/f"), {{"op_status", "error"}, {"op_error", stopped_text}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.Type);
    // The relay's request count before this case, so the loop below can see the new token request
    // arrive.
    const int asked = relay_->Requests();
    // The previous case stopped the dispatcher, so each case starts it again.
    ASSERT_FALSE(handler_->Start());
    EXPECT_EQ(bus_->Inject(kCommandTopic, c.request), 1);
    // This polls for up to 500 times 10 ms, about 5 s, until the relay has seen the token request.
    for (int i = 0; i < 500 && relay_->Requests() == asked; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(relay_->Requests(), asked + 1);

    auto stopped = std::async(std::launch::async, [&] { return handler_->Stop(); });
    // Were the wait blind to the stop, the dispatcher would give up after its bound.
    if (stopped.wait_for(5s) == std::future_status::timeout) clock_->Advance(kStopBound);
    EXPECT_FALSE(stopped.get());
    ASSERT_EQ(AnswersTo(c.request).size(), 1u);
    EXPECT_EQ(AnswersTo(c.request)[0].msg.GetStrMapValue().value(), c.report);
  }
  EXPECT_TRUE(executor_.Calls().empty());
  // The stop released the lock in both cases.
  EXPECT_TRUE(LockFree());
}

// A running batch holds the operation lock, so inside a batch both commands are refused as
// busy: no tool runs, nothing is sent and the batch gets no entry.
TEST_F(BackupCommandsTest, RefusedInsideABatch) {
  ServeRelay();
  for (const bus::ZentMessage& request :
       {Backup(), Restore("hub/backups/f"), Restore(std::nullopt)}) {
    // A batch route returns neither a response nor an error, so the batch records no entry.
    const Outcome outcome = Route(request, /*is_batch=*/true);
    EXPECT_FALSE(outcome.response);
    EXPECT_FALSE(outcome.error);
  }
  // No message whose type starts with evt.backup. was sent, not even to another topic.
  for (const auto& sent : bus_->SentMessages()) {
    EXPECT_NE(sent.msg.Type.rfind("evt.backup.", 0), 0u) << sent.msg.Type << " was sent";
  }
  EXPECT_TRUE(executor_.Calls().empty());
  EXPECT_TRUE(LockFree());
}

TEST_F(BackupCommandsTest, BusyLockSkipsBothCommands) {
  ServeRelay();
  // The test takes the lock itself, so both routes find it busy.
  ASSERT_FALSE(locker_.Lock(Inbound(Backup())));
  for (const bus::ZentMessage& request : {Backup(), Restore("hub/backups/g")}) {
    const Outcome outcome = Route(request);
    EXPECT_FALSE(outcome.response);
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(AnswersTo(request).empty());
  }
  locker_.Unlock();
  EXPECT_TRUE(executor_.Calls().empty());
  // The skip is logged once for each of the two commands.
  EXPECT_EQ(logs_.WithMessage("Another operation is already running . Message skipped").size(), 2u);
}

}  // namespace
}  // namespace vlbodvar::handler
