/*
 * Runs the vlbctl client as a child process against a local MQTT broker and checks its exit
 * status, standard output and standard error. VlbctlTest supplies StartDaemon, Ctl and CtlAsync,
 * the log of commands the daemon ran on the hub, the saved settings and a work directory.
 * UpdaterCommandsTest starts no daemon: a BusPeer on the command topic receives each request, and
 * the test answers it by hand. Across the tests, 0 means success, 1 an error the daemon reported,
 * 2 bad arguments, 3 no answer in time and 4 an unreachable broker.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/json.h"
#include "ctl_run.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using testing::CtlRun;
using testing::VlbctlTest;

// The cases run in order against one daemon, so each get sees the sets before it. A set echoes the
// value as given ("30m"), while a later get shows the daemon's normalized form ("30m0s").
TEST_F(VlbctlTest, EveryCommandAnswersWithItsReadableForm) {
  StartDaemon();
  struct Case {
    std::vector<std::string> args;
    std::string out;  // a regular expression for the whole standard output
  };
  // std::regex_match must match the whole output, so each pattern ends in "\n". "(.*\n)*" skips
  // table rows the test does not care about.
  const std::vector<Case> cases = {
      {{"ping"}, "vlbodvar answered in [0-9]+ms\n"},
      {{"discover"},
       "NAME +TYPE +FULL NAME +VERSION +INSTANCE\n(.*\n)*vlbodvar +app +VL Bodvar +1 +1\n(.*\n)*"},
      {{"app", "status", "bexmo"}, "bexmo: active\n"},
      {{"app", "restart", "bexmo"}, "bexmo: restart done, service active\n"},
      {{"app", "status", "lumra"}, "lumra: not-found\n"},
      {{"config", "get", "task_check_interval"}, "task_check_interval: 15m0s\n"},
      {{"config", "set", "task_check_interval", "30m"}, "task_check_interval: 30m\n"},
      {{"config", "get", "task_check_interval"}, "task_check_interval: 30m0s\n"},
      {{"config", "set", "auto_update_strategy", "latest"}, "auto_update_strategy: latest\n"},
      {{"config", "get", "auto_update_strategy"}, "auto_update_strategy: latest\n"},
      {{"log-level"}, "log level: debug\n"},
      {{"log-level", "INFO"}, "log level: info\n"},
      {{"timezone"}, "time zone: \\(none\\)\n"},
      {{"timezone", "Europe/Oslo"}, "time zone: Europe/Oslo\n"},
      {{"timezone"}, "time zone: Europe/Oslo\n"},
      {{"send", "cmd.ping.request"}, "evt.ping.response\n"},
      {{"send", "cmd.app.ctrl", "--val-t", "str_map", "--val", R"({"app":"bexmo","op":"status"})"},
       "evt.app.ctrl_report\n\\{\"app\":\"bexmo\",\"app_status\":\"active\",\"op\":\"status\","
       "\"op_error\":\"\",\"op_status\":\"ok\"\\}\n"},
      {{"config", "list"},
       "KEY +VALUE +MEANING\n(.*\n)*task_check_interval +30m0s +period[^\n]*\n(.*\n)*"},
  };
  for (const Case& c : cases) {
    // Labels every failure in this iteration with the arguments of its case.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result result = Ctl(c.args);
    // On a nonzero status, standard error is printed to show why.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::regex_match(result.out, std::regex(c.out))) << result.out;
    EXPECT_EQ(result.err, "");
  }
  // The changes reached the system and the settings file.
  bool restarted = false;
  // The restart of bexmo counts only if the daemon ran exactly sudo systemctl restart bexmo.
  for (const auto& call : hub_.Calls()) {
    restarted = restarted || call == testing::HubSandbox::Call{"/usr/bin/sudo", "/bin/systemctl",
                                                               "restart", "bexmo"};
  }
  EXPECT_TRUE(restarted);
  // The settings file keeps the normalized duration and nests the strategy under "registry". The
  // log level is kept as typed ("INFO"), even though the client echoed it in lower case.
  const common::Json saved = Saved();
  EXPECT_EQ(saved["task_check_interval"], "30m0s");
  EXPECT_EQ(saved["registry"]["auto_update_strategy"], "latest");
  EXPECT_EQ(saved["time_zone"], "Europe/Oslo");
  EXPECT_EQ(saved["log_level"], "INFO");
}

TEST_F(VlbctlTest, JsonPrintsTheDaemonsEnvelope) {
  StartDaemon();
  // --json prints the daemon's whole reply envelope, with type, serv and val, instead of the
  // readable line.
  const Result result = Ctl({"--json", "app", "status", "bexmo"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto answer = common::ParseJson(result.out);
  ASSERT_TRUE(answer.ok()) << result.out;
  EXPECT_EQ((*answer)["type"], "evt.app.ctrl_report");
  EXPECT_EQ((*answer)["serv"], "vlbodvar");
  EXPECT_EQ((*answer)["val"]["app_status"], "active");
}

TEST_F(VlbctlTest, ErrorReportsEndWithStatusOneAndChangeNothing) {
  StartDaemon();
  // Each pair is the arguments and the expected start of standard error. For log-level and
  // timezone, only the "vlbctl: " prefix is checked.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"config", "set", "auto_update_strategy", "nightly"},
       "vlbctl: config: invalid auto update strategy: nightly\n"},
      {{"config", "set", "max_try_time", "3"},
       "vlbctl: config: failed to parse duration: time: missing unit in duration \"3\"\n"},
      {{"log-level", "verbose"}, "vlbctl: "},
      {{"timezone", "Mars/Olympus"}, "vlbctl: "},
  };
  // A byte-for-byte snapshot, compared after the loop, shows that no rejected command wrote the
  // settings file.
  const std::string before = work_.Read("config.json");
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Result result = Ctl(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // substr keeps at most err.size() characters, so this is a prefix check. A shorter actual
    // message still fails.
    EXPECT_EQ(result.err.substr(0, err.size()), err);
  }
  EXPECT_EQ(work_.Read("config.json"), before);
}

TEST_F(VlbctlTest, NoDaemonMeansNoAnswerWithinTheTimeout) {
  // No daemon is started, so the ping goes unanswered and the client gives up after 300ms with
  // status 3.
  const Result result = Ctl({"--timeout", "300ms", "ping"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vlbctl: no answer within 300ms\n");
}

TEST_F(VlbctlTest, AnUnreachableBrokerEndsWithStatusFour) {
  // CtlRun is built directly, so the fixture's broker options are not added. FreePort gives a port
  // with nothing listening, and the connection fails with status 4.
  CtlRun run({"-H", "127.0.0.1", "-p", std::to_string(testing::MosquittoBroker::FreePort()),
              "--timeout", "2s", "ping"},
             output_.path());
  EXPECT_EQ(run.Wait(), 4);
  EXPECT_EQ(run.Out(), "");
  // rfind with position 0 is a starts-with test, because the message continues with the port
  // number.
  EXPECT_EQ(run.Err().rfind("vlbctl: cannot reach the broker at 127.0.0.1:", 0), 0u) << run.Err();
}

TEST_F(VlbctlTest, BadArgumentsEndWithStatusTwoAndTheUsage) {
  // No daemon runs for these cases. Each expects status 2, nothing on standard output, and the
  // given start of standard error, which for some cases includes the usage text.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Usage: vlbctl [options] COMMAND [ARGS]\n"},
      {{"frobnicate"}, "vlbctl: unknown command \"frobnicate\"\nUsage: vlbctl"},
      {{"app", "restart"},
       "vlbctl: wrong number of arguments for \"app\"\nUsage: vlbctl [options] app "},
      {{"app", "restart", "Bad/Name"}, "vlbctl: invalid app name \"Bad/Name\""},
      {{"config", "get", "mqtt_server_password"},
       "vlbctl: unknown setting \"mqtt_server_password\""},
      {{"--timeout", "ten", "ping"}, "vlbctl: invalid --timeout: time: invalid duration \"ten\""},
      {{"-p", "http", "ping"}, "vlbctl: invalid port \"http\""},
  };
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CtlRun run(args, output_.path());
    EXPECT_EQ(run.Wait(), 2);
    EXPECT_EQ(run.Out(), "");
    EXPECT_EQ(run.Err().substr(0, err.size()), err) << run.Err();
  }
}

TEST_F(VlbctlTest, TwoClientsAtOnceEachGetOnlyTheirOwnAnswers) {
  // Five rounds run the two clients concurrently, giving their requests many chances to cross.
  StartDaemon();
  // Each client asks several times at once with the other; -v shows each request's uid.
  for (int round = 0; round < 5; ++round) {
    auto first = CtlAsync({"--json", "-v", "config", "get", "max_try_time"});
    auto second = CtlAsync({"--json", "-v", "timezone"});
    for (auto* run : {first.get(), second.get()}) {
      ASSERT_EQ(run->Wait(), 0) << run->Err();
      const std::string err = run->Err();
      // With -v, the client writes its outgoing request to standard error as a line starting with
      // "> ". Adding 3 skips "\n> " so that only the JSON is parsed.
      const size_t json_at = err.find("\n> {");
      ASSERT_NE(json_at, std::string::npos) << err;
      auto request = common::ParseJson(err.substr(json_at + 3));
      ASSERT_TRUE(request.ok()) << err;
      // The whole of standard output must parse as one JSON value. An answer meant for the other
      // client would show up here as extra output.
      auto answer = common::ParseJson(run->Out());
      ASSERT_TRUE(answer.ok()) << "exactly one answer expected: " << run->Out();
      // The answer's corid must equal this client's own request uid, so neither client accepted
      // the other's answer.
      EXPECT_EQ((*answer)["corid"], (*request)["uid"]);
      EXPECT_EQ((*answer)["type"],
                run == first.get() ? "evt.config.max_try_time_report" : "evt.timezone.report");
    }
  }
}

// The updater commands against a stand-in for the daemon that answers them as the daemon's
// updater does: reports on the request's response topic, in answer to the request.
class UpdaterCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer subscribes to the command topic and receives every command the client publishes.
    daemon_ = std::make_unique<testing::BusPeer>(broker_.uri(),
                                                 std::vector<std::string>{testing::kCommandTopic});
  }
  std::unique_ptr<CtlRun> Ctl(const std::vector<std::string>& args) {
    // Adds the fixture broker's host and port ahead of the test's arguments. The client starts
    // without being waited on, so the test can answer it while it runs.
    std::vector<std::string> all{"-H", broker_.host(), "-p", std::to_string(broker_.port())};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<CtlRun>(all, output_.path());
  }
  // The next command of `type`.
  bus::ZentMessage Command(const std::string& type) {
    // Waits for the next message of the given type addressed to service vlbodvar. If none comes,
    // it records a failure and returns an empty message, so the test can go on.
    auto message = daemon_->Await([&](const bus::Message& m) {
      return m.Payload && m.Payload->Type == type && m.Payload->Service == "vlbodvar";
    });
    EXPECT_TRUE(message) << "no " << type;
    return message ? *message->Payload : bus::ZentMessage{};
  }
  void Report(const bus::ZentMessage& request, const std::string& type, const std::string& json) {
    // The report names the request it answers, so the client can match it by correlation. It is
    // sent on the request's response topic, and the test expects no error from the send.
    bus::ZentMessage report = bus::NewObjectMessage(type, "vlbodvar", *common::ParseJson(json),
                                                    std::nullopt, std::nullopt, &request);
    EXPECT_FALSE(daemon_->transport().RespondToRequest(request, report));
  }

  // Two packages: bexmo has an update to 1.0.2, and vlbodvar has an empty update_ver.
  static constexpr const char* kVersions =
      R"([{"name":"bexmo","status":"install ok installed","ver":"1.0.1","update_ver":"1.0.2","hidden":false},)"
      R"({"name":"vlbodvar","status":"install ok installed","ver":"1.4.0","update_ver":"","hidden":false}])";
  // The table the client must print for kVersions: padded columns, with an empty available version
  // shown as "-".
  static constexpr const char* kTable =
      "NAME      STATUS                INSTALLED  AVAILABLE\n"
      "bexmo     install ok installed  1.0.1      1.0.2\n"
      "vlbodvar  install ok installed  1.4.0      -\n";

  testing::MosquittoBroker broker_;
  testing::TempDir output_;
  std::unique_ptr<testing::BusPeer> daemon_;
};

TEST_F(UpdaterCommandsTest, VersionsAndCheckUpdatesPrintTheVersionTable) {
  // Both commands are answered with the same version report and must print the same table.
  for (const auto& [command, type] : {std::pair{"versions", "cmd.app.get_version"},
                                      std::pair{"check-updates", "cmd.app.check_updates"}}) {
    SCOPED_TRACE(command);
    auto run = Ctl({command});
    Report(Command(type), "evt.app.version_report", kVersions);
    EXPECT_EQ(run->Wait(), 0) << run->Err();
    EXPECT_EQ(run->Out(), kTable);
  }
}

TEST_F(UpdaterCommandsTest, SoftwareUpdatePrintsBothReportsThenTheVersions) {
  // One request is answered three times: the planned stage, the executed stage, then a version
  // report. The client must print all three, in that order.
  auto run = Ctl({"software-update"});
  const bus::ZentMessage request = Command("cmd.gateway.software_update");
  Report(request, "evt.gateway.software_update_report",
         R"({"Stage":"planned","PlannedCnt":1,"SuccessCnt":0,"FailedCnt":0,"Errors":""})");
  Report(request, "evt.gateway.software_update_report",
         R"({"Stage":"executed","PlannedCnt":0,"SuccessCnt":1,"FailedCnt":0,"Errors":""})");
  Report(request, "evt.app.version_report", kVersions);
  EXPECT_EQ(run->Wait(), 0) << run->Err();
  // PlannedCnt 1 reads "1 change". The executed stage shows its success and failure counts.
  EXPECT_EQ(run->Out(),
            std::string("planned: 1 change\nexecuted: 1 succeeded, 0 failed\n") + kTable);
}

// Enable once the daemon's updater routes answer "cmd.app.get_version",
// "cmd.app.check_updates" and "cmd.gateway.software_update".
TEST_F(VlbctlTest, UpdaterCommandsAgainstTheDaemon) {
  StartDaemon();
  // The simulated cloud registry serves the manifest the daemon asks for.
  work_.Write("manifest.json",
              R"({"packages":[{"name":"tolvan","updates":{"recommended":"1.1.0"}}]})");
  // The registry simulator runs as a child process on the same broker, serves manifest.json, and
  // logs to sim.log in the output directory. The test waits up to 30s for its "serving" line.
  testing::ChildProcess sim({testing::RegistrySimProgram(), "--broker", broker_.uri(), "--manifest",
                             work_ / "manifest.json"},
                            work_.path().string(), output_ / "sim.log");
  ASSERT_TRUE(sim.WaitForOutput("registry-sim: serving", 30s)) << sim.Output();
  // check-updates gets a 30s timeout, longer than the timeouts other tests pass.
  const Result check = Ctl({"--timeout", "30s", "check-updates"});
  EXPECT_EQ(check.status, 0) << check.err;
  const Result versions = Ctl({"versions"});
  EXPECT_EQ(versions.status, 0) << versions.err;
  // Only the table header is checked, because the rows depend on what the daemon reports.
  EXPECT_EQ(versions.out.rfind("NAME", 0), 0u) << versions.out;
}

}  // namespace
}  // namespace vlbodvar
