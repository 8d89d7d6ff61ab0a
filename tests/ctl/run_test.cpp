/*
 * Runs ctl::Run on a background thread against an in-process fake bus, a fake clock and a
 * connector that can be told to refuse, while the test plays the daemon. The test reads the
 * requests that vlbctl published and injects answers that point back at them. A test starts a run
 * with Start, waits for the nth published message with Request, feeds answers with Answer, and
 * collects the exit status with Finish. Output and error text go into lock-guarded string buffers,
 * so the test thread can poll them while the run is still writing. Timeouts pass only when the
 * test advances the fake clock, and watch ends when the shared interrupted_ flag is set.
 */
#include "ctl/run.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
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
  // Counts the call and records the broker settings before checking refuse, so a test can inspect
  // the host, port, user and password even when the connection is refused.
  common::Result<bus::transport::TransportPtr> Connect(const BrokerSettings& broker,
                                                       common::Duration) override {
    ++calls;
    last_broker = broker;
    if (refuse) return common::Error("Connection refused");
    // Every connection hands back the same bus object that the fixture holds, so the test sees the
    // run's subscriptions and published messages.
    return bus::transport::TransportPtr(bus_);
  }
  // When true, Connect fails with "Connection refused", which the run reports with
  // kExitUnreachable.
  bool refuse = false;
  // Tests assert this stays 0 for command lines that must end before any connection is made.
  int calls = 0;
  // Settings passed to the most recent Connect.
  BrokerSettings last_broker;

 private:
  std::shared_ptr<testing::FakeBus> bus_;
};

// An output stream that another thread may look at while vlbctl writes to it. (A bulk write may
// call overflow under the lock, hence the recursive mutex.)
class SharedOutput final : public std::stringbuf {
 public:
  // Copies the buffer under the same lock as the writers, so a read never sees a half-finished
  // write.
  std::string Text() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return str();
  }
  // Lets one fixture run several commands in sequence and compare only the newest text.
  void Clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    str("");
  }

 protected:
  // Every write path goes through this lock, because the stringbuf's put area is shared with Text
  // and Clear on the test thread.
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
  // The arguments are moved into the task, and the streams are built on the worker thread around
  // the shared buffers. Assigning over done_ releases the previous std::async future, and that
  // waits for the old run to end, so tests call Finish before starting another run.
  void Start(std::vector<std::string> args) {
    done_ = std::async(std::launch::async, [this, args = std::move(args)] {
      std::ostream out(&out_);
      std::ostream err(&err_);
      return ctl::Run(args, out, err, connector_, *clock_, &interrupted_);
    });
  }
  // The 10 s is real time. If the run is not ready by then, a failure is recorded, but get() still
  // blocks until Run returns.
  int Finish() {
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready) << "vlbctl did not end";
    return done_.get();
  }
  // For runs that need no answer from the daemon, such as usage errors, help, or a refused
  // connection.
  int RunNow(std::vector<std::string> args) {
    Start(std::move(args));
    return Finish();
  }

  // The request vlbctl published (the `count`th message on the bus).
  bus::ZentMessage Request(size_t count = 1) {
    // Counts every message published since the last ClearSent, so Request(2) is the second one and
    // not the second one of the current run.
    EXPECT_TRUE(bus_->WaitForSent(count));
    auto sent = bus_->SentMessages();
    // On a failed wait, an empty message is returned rather than reading past the end of the list.
    return sent.size() >= count ? sent[count - 1].msg : bus::ZentMessage{};
  }

  // The daemon's answer to `request`, on its response topic.
  void Answer(const bus::ZentMessage& request, bus::ZentMessage answer,
              const std::string& topic = "") {
    // A progress event names its request in a property, as the daemon sends it.
    if (answer.Type == kUpdateProgressType) {
      answer.WithProperty(kProgressRequestProperty, request.UID);
    } else {
      // Every other answer points back through CorrelationID; AnswersToOtherRequestsAreNeverTaken
      // shows that a mismatched ID is ignored.
      answer.CorrelationID = request.UID;
    }
    // Defaults to the request's private response topic. Tests pass kEventTopic to show that
    // answers on the event topic are taken as well.
    bus_->Inject(topic.empty() ? request.ResponseToTopic : topic, answer);
  }

  // Declared before connector_, so it is already built when connector_{bus_} copies it.
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  // Run reads time only from this clock, so no timeout elapses until a test calls Advance.
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  FakeConnector connector_{bus_};
  SharedOutput out_;
  SharedOutput err_;
  std::future<int> done_;
  // Run receives its address. Setting it to true is how WatchFollowsTheDaemonUntilInterrupted ends
  // an otherwise endless watch.
  std::atomic<bool> interrupted_{false};
};

// Waits (bounded) until `output` holds `text`.
bool Shows(SharedOutput& output, const std::string& text) {
  // Up to 1000 polls 2 ms apart, about 2 s. The final find still counts text that arrived during
  // the last sleep.
  for (int i = 0; i < 1000 && output.Text().find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  return output.Text().find(text) != std::string::npos;
}

// With app_status "active", the run prints ", service active" after the operation's outcome, as in
// AppInstallWaitsForTheAppsResult.
bus::ZentMessage AppReport(const std::string& op, const std::string& status,
                           const std::string& error = "") {
  return bus::NewStrMapMessage("evt.app.ctrl_report", "vlbodvar",
                               bus::StrMap{{"app", "bexmo"},
                                           {"app_status", "active"},
                                           {"op", op},
                                           {"op_error", error},
                                           {"op_status", status}});
}

// Name, version and action are fixed, so every progress line reads "install bexmo 1.0.2: <stage>",
// with ": <error>" appended when there is an error.
bus::ZentMessage Progress(const std::string& stage, const std::string& error = "") {
  return bus::NewObjectMessage("evt.gateway.software_update_progress", "vlbodvar",
                               common::Json{{"name", "bexmo"},
                                            {"version", "1.0.2"},
                                            {"action", "install"},
                                            {"stage", stage},
                                            {"error", error}});
}

// value() assumes the JSON parses; every caller passes a literal written in this file.
bus::ZentMessage UpdateReport(const std::string& json) {
  auto value = common::ParseJson(json);
  return bus::NewObjectMessage("evt.gateway.software_update_report", "vlbodvar", value.value());
}

TEST_F(RunTest, SoftwareUpdatePrintsEachReportAsItArrivesThenTheVersions) {
  Start({"software-update"});
  const bus::ZentMessage request = Request();
  EXPECT_EQ(request.Type, "cmd.gateway.software_update");
  // rfind with position 0 is a prefix test: the private topic starts with vlbctl's response path
  // and ends in a per-run address.
  EXPECT_EQ(request.ResponseToTopic.rfind("pt:j1/mt:rsp/rt:app/rn:vlbctl/ad:", 0), 0u);
  // The daemon may answer on its event topic: that is watched, and so is the private topic.
  EXPECT_EQ(bus_->Subscriptions(),
            (std::set<std::string>{request.ResponseToTopic, std::string(kEventTopic)}));

  Answer(request,
         UpdateReport(
             R"({"Stage":"planned","PlannedCnt":1,"SuccessCnt":0,"FailedCnt":0,"Errors":""})"));
  // Printed before the run is over.
  for (int i = 0; i < 500 && out_.Text().empty(); ++i) std::this_thread::sleep_for(2ms);
  // The executed report and the version report have not been sent yet, so this proves the planned
  // line is printed as soon as it arrives.
  EXPECT_EQ(out_.Text(), "planned: 1 change\n");
  // The executed report arrives on the event topic and still counts, because it is correlated to
  // this request.
  Answer(request,
         UpdateReport(
             R"({"Stage":"executed","PlannedCnt":0,"SuccessCnt":1,"FailedCnt":0,"Errors":""})"),
         kEventTopic);
  // The version report ends the software-update run. The empty update_ver shows as "-" under
  // AVAILABLE.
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

TEST_F(RunTest, SoftwareUpdateShowsEachChangeAsItStartsAndEnds) {
  Start({"software-update"});
  const bus::ZentMessage request = Request();
  Answer(request,
         UpdateReport(
             R"({"Stage":"planned","PlannedCnt":1,"SuccessCnt":0,"FailedCnt":0,"Errors":""})"));
  // Progress carries its request in a property, not a correlation ID; Answer sets that property.
  Answer(request, Progress("started"), kEventTopic);
  // Shown while the change still runs.
  EXPECT_TRUE(Shows(out_, "  install bexmo 1.0.2: started\n")) << out_.Text();
  // Another run's progress (no correlation) is not this run's.
  bus_->Inject(kEventTopic, Progress("done"));
  // A failed stage prints its error after the stage name, as "failed: E: broken".
  Answer(request, Progress("failed", "E: broken"), kEventTopic);
  Answer(
      request,
      UpdateReport(
          R"({"Stage":"executed","PlannedCnt":0,"SuccessCnt":0,"FailedCnt":1,"Errors":"E: broken"})"));
  // An empty version list prints "no managed packages" instead of a table.
  Answer(request,
         bus::NewObjectMessage("evt.app.version_report", "vlbodvar", common::Json::array()));
  // One failed change gives kExitFailed, and the report's Errors text is echoed to stderr as
  // "vlbctl: E: broken".
  EXPECT_EQ(Finish(), kExitFailed);
  EXPECT_EQ(out_.Text(),
            "planned: 1 change\n"
            "  install bexmo 1.0.2: started\n"
            "  install bexmo 1.0.2: failed: E: broken\n"
            "executed: 0 succeeded, 1 failed\n"
            "  E: broken\n"
            "no managed packages\n");
  EXPECT_EQ(err_.Text(), "vlbctl: E: broken\n");
}

// An install answers with the update run first: vlbctl waits for the app report, and a failed
// install ends with status 1 (once, with the app report's error).
TEST_F(RunTest, AppInstallWaitsForTheAppsResult) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    out_.Clear();
    err_.Clear();
    // Clears the sent list, so Request() with count 1 refers to this iteration's request and not
    // the previous run's.
    bus_->ClearSent();
    Start({"app", "install", "bexmo"});
    const bus::ZentMessage request = Request();
    // The app command carries the operation in a string map, under "op".
    EXPECT_EQ(request.GetStrMapValue()->at("op"), "install");
    Answer(request,
           UpdateReport(
               R"({"Stage":"planned","PlannedCnt":1,"SuccessCnt":0,"FailedCnt":0,"Errors":""})"));
    Answer(request, Progress("started"), kEventTopic);
    Answer(request, Progress(fails ? "failed" : "done", fails ? "E: broken" : ""), kEventTopic);
    Answer(
        request,
        UpdateReport(
            fails
                ? R"({"Stage":"executed","PlannedCnt":0,"SuccessCnt":0,"FailedCnt":1,"Errors":"E: broken"})"
                : R"({"Stage":"executed","PlannedCnt":0,"SuccessCnt":1,"FailedCnt":0,"Errors":""})"));
    EXPECT_TRUE(Shows(out_, "executed: ")) << out_.Text();
    // 50 ms of real time after "executed:" appeared, the run must still be waiting, because an
    // install needs the app report as well.
    EXPECT_EQ(done_.wait_for(50ms), std::future_status::timeout) << "ended before the app report";
    Answer(
        request,
        bus::NewObjectMessage(
            "evt.app.version_report", "vlbodvar",
            common::ParseJson(
                R"([{"name":"bexmo","status":"install ok installed","ver":"1.0.2","update_ver":""},)"
                R"({"name":"vlbodvar","status":"install ok installed","ver":"1.4.0","update_ver":""}])")
                .value()));
    // Only this ctrl report ends the run, adding the line "bexmo: install done|failed, service
    // active".
    Answer(request, AppReport("install", fails ? "error" : "ok", fails ? "E: broken" : ""));
    EXPECT_EQ(Finish(), fails ? kExitFailed : kExitOk);
    const std::string outcome = fails ? "  install bexmo 1.0.2: failed: E: broken\n"
                                        "executed: 0 succeeded, 1 failed\n"
                                        "  E: broken\n"
                                      : "  install bexmo 1.0.2: done\n"
                                        "executed: 1 succeeded, 0 failed\n";
    EXPECT_EQ(out_.Text(),
              "planned: 1 change\n"
              "  install bexmo 1.0.2: started\n" +
                  outcome +
                  "NAME   STATUS                INSTALLED  AVAILABLE\n"
                  "bexmo  install ok installed  1.0.2      -\n"
                  "bexmo: install " +
                  (fails ? "failed" : "done") + ", service active\n");
    EXPECT_EQ(err_.Text(), fails ? "vlbctl: install bexmo: E: broken\n" : "");
  }
}

// The daemon skips a locked operation without a word while another one runs: vlbctl says so,
// and --wait asks the daemon to queue it instead.
TEST_F(RunTest, ABusyDaemonIsNamedAndWaitQueuesTheOperation) {
  Start({"--timeout", "1s", "app", "restart", "bexmo"});
  bus::ZentMessage request = Request();
  // Without --wait, the request has no blocking_op property, so the daemon is free to skip it
  // while busy.
  EXPECT_FALSE(request.Properties && request.Properties->count("blocking_op"));
  // Advancing the fake clock by exactly the 1 s timeout is enough to end the run.
  clock_->Advance(1s);
  EXPECT_EQ(Finish(), kExitNoAnswer);
  // Restart is an operation the daemon can skip, so the timeout message adds the --wait hint.
  EXPECT_EQ(err_.Text(),
            "vlbctl: no answer: the daemon may be busy with another operation; retry with "
            "--wait\n");

  err_.Clear();
  Start({"--wait", "app", "restart", "bexmo"});
  // Sent messages were not cleared, so this run's request is the second one published.
  request = Request(2);
  ASSERT_TRUE(request.Properties);
  // --wait adds the blocking_op property to the request.
  EXPECT_EQ(request.Properties->count("blocking_op"), 1u);
  Answer(request, AppReport("restart", "ok"));
  EXPECT_EQ(Finish(), kExitOk);

  // A status is answered at any time: no hint.
  err_.Clear();
  Start({"--timeout", "1s", "app", "status", "bexmo"});
  Request(3);
  clock_->Advance(1s);
  EXPECT_EQ(Finish(), kExitNoAnswer);
  // For status, the plain timeout message names the limit and gives no hint.
  EXPECT_EQ(err_.Text(), "vlbctl: no answer within 1s\n");

  // The updater refuses with an error report instead.
  err_.Clear();
  Start({"check-updates"});
  request = Request(4);
  Answer(request,
         bus::NewStringMessage(
             "evt.error.report", "vlbodvar", "failed to process incoming message",
             bus::Props{{"msg", "another operation is already running, skipping message"}}));
  EXPECT_EQ(Finish(), kExitFailed);
  // A "skipping message" refusal gets the busy hint as a second line and ends with kExitFailed,
  // not kExitNoAnswer.
  EXPECT_EQ(err_.Text(),
            "vlbctl: another operation is already running, skipping message\n"
            "vlbctl: the daemon is busy with another operation; retry with --wait\n");
}

TEST_F(RunTest, ConfigListShowsTheDaemonsValues) {
  Start({"config", "list"});
  // The daemon answers each setting's get in turn.
  for (size_t i = 1; i <= Settings().size(); ++i) {
    const bus::ZentMessage request = Request(i);
    // The setting name is the request type minus the "cmd.config.get_" prefix. Each get must come
    // in the order Settings() lists.
    const std::string name = request.Type.substr(std::string("cmd.config.get_").size());
    EXPECT_EQ(name, Settings()[i - 1].name);
    // auto_update_strategy answers "critical"; every other setting answers "15m0s".
    Answer(request, bus::NewStringMessage("evt.config." + name + "_report", "vlbodvar",
                                          name == "auto_update_strategy" ? "critical" : "15m0s"));
  }
  EXPECT_EQ(Finish(), kExitOk) << err_.Text();
  const std::string text = out_.Text();
  // The columns are padded to the widest key and value. The header must start the output.
  EXPECT_EQ(text.rfind("KEY                        VALUE     MEANING\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nauto_update_strategy       critical  which updates"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\ntask_check_interval        15m0s     period"), std::string::npos) << text;
}

TEST_F(RunTest, WatchFollowsTheDaemonUntilInterrupted) {
  Start({"watch", "evt.gateway"});
  // Polls until all three subscriptions exist, so the injected messages reach the running watch.
  for (int i = 0; i < 500 && bus_->Subscriptions().size() < 3; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(bus_->Subscriptions(),
            (std::set<std::string>{kEventTopic, kNotificationTopic, "pt:j1/mt:rsp/#"}));
  // A state report falls outside the "evt.gateway" filter given on the command line, and the final
  // regex shows it is not printed.
  bus_->Inject(kEventTopic, bus::NewStringMessage("evt.state.report", "vlbodvar", "RUNNING"));
  bus_->Inject(kEventTopic, Progress("started"));
  // Another app's message on a response topic is not the daemon's.
  bus::ZentMessage foreign = Progress("done");
  foreign.Source = "someone";
  // The source is not "vlbodvar", so this message is dropped even though it matches the filter.
  bus_->Inject("pt:j1/mt:rsp/rt:app/rn:x/ad:1", foreign);
  bus::ZentMessage answer = UpdateReport(
      R"({"Stage":"planned","PlannedCnt":3,"SuccessCnt":0,"FailedCnt":0,"Errors":""})");
  answer.Source = "vlbodvar";
  // Sent from vlbodvar to another client's response topic, so this message is printed.
  bus_->Inject("pt:j1/mt:rsp/rt:app/rn:vlbctl/ad:7", answer);
  EXPECT_TRUE(Shows(out_, "planned: 3 changes")) << out_.Text();
  // Waiting 0 ms only checks that watch is still running after printing.
  EXPECT_EQ(done_.wait_for(0ms), std::future_status::timeout);
  interrupted_ = true;
  EXPECT_EQ(Finish(), kExitOk);
  const std::regex line(
      "[0-9]{2}:[0-9]{2}:[0-9]{2}  evt.gateway.software_update_progress  install bexmo 1.0.2: "
      "started\n"
      "[0-9]{2}:[0-9]{2}:[0-9]{2}  evt.gateway.software_update_report  planned: 3 changes\n");
  // regex_match must cover the whole output: an HH:MM:SS time, the type, and the summary for
  // exactly two lines.
  EXPECT_TRUE(std::regex_match(out_.Text(), line)) << out_.Text();
}

TEST_F(RunTest, VersionPrettyAndCompletionNeedNoBroker) {
  EXPECT_EQ(RunNow({"--version"}), kExitOk);
  EXPECT_EQ(out_.Text().rfind("vlbctl ", 0), 0u);
  out_.Clear();
  EXPECT_EQ(RunNow({"__complete", "--json", "app", "st"}), kExitOk);
  // Completion lists the app subcommands that start with "st", one per line.
  EXPECT_EQ(out_.Text(), "status\nstart\nstop\n");
  // Neither --version nor completion contacted the broker.
  EXPECT_EQ(connector_.calls, 0);

  out_.Clear();
  Start({"send", "cmd.x.get", "--pretty"});
  Answer(Request(), bus::NewObjectMessage("evt.x.report", "vlbodvar", common::Json{{"a", 1}}));
  EXPECT_EQ(Finish(), kExitOk);
  // --pretty prints the answer type on its own line, then the payload indented with tabs.
  EXPECT_EQ(out_.Text(), "evt.x.report\n{\n\t\"a\": 1\n}\n");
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
  // Same type and topic as a real answer, but a different CorrelationID, so the run must skip it.
  foreign.CorrelationID = "someone-else";
  bus_->Inject(request.ResponseToTopic, foreign);
  // Uncorrelated events on the event topic must not end the versions command either.
  bus_->Inject(kEventTopic, bus::NewStringMessage("evt.state.report", "vlbodvar", "RUNNING"));
  Answer(request,
         bus::NewObjectMessage(
             "evt.app.version_report", "vlbodvar",
             common::ParseJson(R"([{"name":"mine","status":"s","ver":"1","update_ver":"2"}])")
                 .value()));
  EXPECT_EQ(Finish(), kExitOk);
  // Only "mine" is printed, and the column widths follow the longest values in that row.
  EXPECT_EQ(out_.Text(), "NAME  STATUS  INSTALLED  AVAILABLE\nmine  s       1          2\n");
}

TEST_F(RunTest, AnErrorReportEndsWithStatusOneAndItsMessage) {
  Start({"config", "set", "auto_update_strategy", "nightly"});
  const bus::ZentMessage request = Request();
  bus::ZentMessage report =
      bus::NewStringMessage("evt.error.report", "vlbodvar", "failed to process incoming message",
                            bus::Props{{"msg", "config: invalid auto update strategy: nightly"}});
  // An error report as the answer ends the run with status 1, and its "msg" property goes to
  // stderr.
  Answer(request, report);
  EXPECT_EQ(Finish(), kExitFailed);
  EXPECT_EQ(out_.Text(), "");
  EXPECT_EQ(err_.Text(), "vlbctl: config: invalid auto update strategy: nightly\n");
}

TEST_F(RunTest, NoAnswerWithinTheTimeoutEndsWithStatusThree) {
  Start({"--timeout", "2s", "ping"});
  Request();
  clock_->Advance(1s);
  // After half the timeout, 50 ms of real waiting must not see the run end.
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
  // Discovery is published on the shared discovery topic, not on the daemon's command topic.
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
  // Advances fake time 10 ms per step, with a 5 ms real wait between steps, capped at 5 s of fake
  // time so a stuck run cannot loop forever.
  while (done_.wait_for(5ms) != std::future_status::ready && waited < 5s) {
    clock_->Advance(10ms);
    waited += 10ms;
  }
  // The collection window after the first answer closes well under 2 s of fake time, not at the
  // full timeout.
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(Finish(), kExitOk);
  // bexmo is listed before vlbodvar although it answered second. A missing full name shows as "-".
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
  // --json prints the whole answer envelope as one JSON object, with type, val and corid.
  auto printed = common::ParseJson(out_.Text());
  ASSERT_TRUE(printed.ok()) << out_.Text();
  EXPECT_EQ((*printed)["type"], "evt.timezone.report");
  EXPECT_EQ((*printed)["val"], "Europe/Oslo");
  EXPECT_EQ((*printed)["corid"], request.UID);
  // -v writes the request to stderr as "> topic" and then "> json".
  EXPECT_NE(
      err_.Text().find("> pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1\n> {\"type\":\"cmd.timezone.get\""),
      std::string::npos)
      << err_.Text();
  EXPECT_NE(err_.Text().find("\"resp_to\":\"" + request.ResponseToTopic + "\""), std::string::npos);
}

TEST_F(RunTest, AnUnreachableBrokerEndsWithStatusFour) {
  connector_.refuse = true;
  // The -H and -p values appear in the error message as host:port.
  EXPECT_EQ(RunNow({"-H", "10.1.2.3", "-p", "1884", "ping"}), kExitUnreachable);
  EXPECT_EQ(err_.Text(), "vlbctl: cannot reach the broker at 10.1.2.3:1884: Connection refused\n");
}

TEST_F(RunTest, TheSettingsFileGivesTheBrokerAndOptionsOverrideIt) {
  testing::TempDir conf;
  conf.Write("config.json", R"({"mqtt_server_uri": "tcp://10.0.0.5:1999",
    "mqtt_server_username": "vlbodvar", "mqtt_server_password": "from-file"})");
  // Refusing stops the run right after Connect, leaving last_broker to be checked.
  connector_.refuse = true;
  EXPECT_EQ(RunNow({"-c", conf.path().string(), "ping"}), kExitUnreachable);
  // Host and port come from the parts of the tcp URI in mqtt_server_uri.
  EXPECT_EQ(connector_.last_broker.host, "10.0.0.5");
  EXPECT_EQ(connector_.last_broker.port, 1999);
  EXPECT_EQ(connector_.last_broker.user, "vlbodvar");
  EXPECT_EQ(connector_.last_broker.password, "from-file");
  // The password is not shown.
  EXPECT_EQ(err_.Text().find("from-file"), std::string::npos);

  // -p and -P override the port and password from the file, while the host and user still come
  // from the file.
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
      {{"--jsno", "ping"}, "vlbctl: unknown option --jsno (did you mean \"--json\"?)\nUsage:"},
      {{"watch", "a", "b"},
       "vlbctl: wrong number of arguments for \"watch\"\nUsage: vlbctl [options] watch"},
      {{"app", "status"},
       "vlbctl: wrong number of arguments for \"app\"\nUsage: vlbctl [options] app status|start"},
      {{"--timeout", "5", "ping"}, "vlbctl: invalid --timeout: time: missing unit"},
      {{"-c", "/nonexistent/vlb", "ping"}, "vlbctl: cannot read the settings in /nonexistent/vlb"},
  };
  // Every case must end with kExitUsage. Only the start of stderr is compared, so the rest of the
  // usage text may vary.
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    err_.Clear();
    EXPECT_EQ(RunNow(args), kExitUsage);
    EXPECT_EQ(err_.Text().substr(0, text.size()), text);
  }
  // Checked once after all cases: none of them reached the connector.
  EXPECT_EQ(connector_.calls, 0);
}

TEST_F(RunTest, HelpIsPrintedForEveryCommandWithAnExample) {
  for (const std::string command :
       {"discover", "ping", "app", "config", "log-level", "timezone", "versions", "check-updates",
        "software-update", "watch", "send"}) {
    SCOPED_TRACE(command);
    out_.Clear();
    EXPECT_EQ(RunNow({command, "--help"}), kExitOk);
    // Each command's help starts with its own usage line and includes an example that begins with
    // vlbctl.
    EXPECT_EQ(out_.Text().rfind("Usage: vlbctl [options] " + command, 0), 0u) << out_.Text();
    EXPECT_NE(out_.Text().find("Examples:\n  vlbctl "), std::string::npos);
  }
  out_.Clear();
  EXPECT_EQ(RunNow({"--help"}), kExitOk);
  // The top-level help documents the exit codes.
  EXPECT_NE(out_.Text().find("Exit status:"), std::string::npos);
  EXPECT_EQ(connector_.calls, 0);
}

}  // namespace
}  // namespace vlbodvar::ctl
