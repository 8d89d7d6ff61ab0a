/*
 * Checks the functions that turn bus answers into text. Render formats by Show mode and label,
 * Judge detects failures and their text, and RenderDiscovery and RenderSettings build tables
 * through FormatTable. The tests also cover the pretty layout and Summary's one-line form for
 * watch. Each answer is made by Received, which parses a whole envelope from JSON text the same
 * way messages are read off the bus.
 */
#include "ctl/output.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace vlbodvar::ctl {
namespace {

using namespace std::chrono_literals;

// An answer as it is read off the bus: object values keep their raw JSON text.
bus::ZentMessage Received(const std::string& type, const std::string& value_type,
                          const std::string& value_json, const std::string& props = "null") {
  // The envelope is built by string concatenation, so value_json and props must already be valid
  // JSON; corid and uid are fixed because no test matches answers to requests.
  const std::string text = R"({"type":")" + type + R"(","serv":"vlbodvar","val_t":")" + value_type +
                           R"(","val":)" + value_json + R"(,"props":)" + props +
                           R"(,"tags":null,"ver":"1","corid":"c","uid":"u"})";
  bus::ReadResult read = bus::NewMessageFromBytes(text);
  EXPECT_TRUE(read.message && !read.error) << text;
  // On a parse failure the expectation is recorded and an empty message is returned, so the case
  // still runs and fails on its own comparison.
  return read.message.value_or(bus::ZentMessage{});
}

// Two packages: one installed with an update offered, one not installed with empty versions, which
// tables print as "-".
const char* kVersionReport =
    R"([{"name":"bexmo","status":"install ok installed","ver":"1.0.1","update_ver":"1.0.2","hidden":false},)"
    R"({"name":"lumra","status":"not installed","ver":"","update_ver":"","hidden":false}])";

TEST(OutputTest, AnswersReadAsPeopleExpect) {
  struct Case {
    std::string what;
    Show show;
    // For kText the label is printed before the value; for kAppReport it names the app whose
    // version row is kept.
    std::string label;
    bus::ZentMessage answer;
    std::string text;
  };
  // For op "status" an app report prints only the service state, while other ops print "<op> done"
  // or "<op> failed", with "unknown" for an empty app_status. Plans use "1 change" but "2
  // changes", and each line of Errors is indented by two spaces. kAnswer prints the type, then the
  // raw value unless it is null. Under kAppReport a version report keeps only the labelled app's
  // row, and prints nothing when that app is absent.
  const std::vector<Case> cases = {
      {"ping", Show::kPing, "", Received("evt.ping.response", "null", "null"),
       "vlbodvar answered in 12ms\n"},
      {"app status", Show::kAppReport, "",
       Received(
           "evt.app.ctrl_report", "str_map",
           R"({"app":"bexmo","app_status":"active","op":"status","op_error":"","op_status":"ok"})"),
       "bexmo: active\n"},
      {"app restart", Show::kAppReport, "",
       Received(
           "evt.app.ctrl_report", "str_map",
           R"({"app":"bexmo","app_status":"active","op":"restart","op_error":"","op_status":"ok"})"),
       "bexmo: restart done, service active\n"},
      {"failed app stop", Show::kAppReport, "",
       Received(
           "evt.app.ctrl_report", "str_map",
           R"({"app":"broken","app_status":"","op":"stop","op_error":"exit status 1","op_status":"error"})"),
       "broken: stop failed, service unknown\n"},
      {"setting", Show::kText, "task_check_interval",
       Received("evt.config.task_check_interval_report", "string", R"("15m0s")"),
       "task_check_interval: 15m0s\n"},
      {"no time zone yet", Show::kText, "time zone",
       Received("evt.timezone.report", "string", R"("")"), "time zone: (none)\n"},
      {"version report", Show::kVersions, "",
       Received("evt.app.version_report", "object", kVersionReport),
       "NAME   STATUS                INSTALLED  AVAILABLE\n"
       "bexmo  install ok installed  1.0.1      1.0.2\n"
       "lumra  not installed         -          -\n"},
      {"empty version report", Show::kVersions, "",
       Received("evt.app.version_report", "object", "[]"), "no managed packages\n"},
      {"planned update", Show::kUpdateRun, "",
       Received("evt.gateway.software_update_report", "object",
                R"({"Stage":"planned","PlannedCnt":2,"SuccessCnt":0,"FailedCnt":0,"Errors":""})"),
       "planned: 2 changes\n"},
      {"executed update with failures", Show::kUpdateRun, "",
       Received(
           "evt.gateway.software_update_report", "object",
           R"({"Stage":"executed","PlannedCnt":0,"SuccessCnt":1,"FailedCnt":2,"Errors":"a failed\nb failed"})"),
       "executed: 1 succeeded, 2 failed\n  a failed\n  b failed\n"},
      {"version report ending an update", Show::kUpdateRun, "",
       Received("evt.app.version_report", "object", "[]"), "no managed packages\n"},
      {"any answer", Show::kAnswer, "",
       Received("evt.gateway.active_adapters_report", "str_array", R"(["zw","zb"])"),
       "evt.gateway.active_adapters_report\n[\"zw\",\"zb\"]\n"},
      {"any answer without value", Show::kAnswer, "", Received("evt.ping.response", "null", "null"),
       "evt.ping.response\n"},
      {"change starting", Show::kUpdateRun, "",
       Received(
           "evt.gateway.software_update_progress", "object",
           R"({"name":"bexmo","version":"1.0.2","action":"install","stage":"started","error":""})"),
       "  install bexmo 1.0.2: started\n"},
      {"failed uninstall", Show::kUpdateRun, "",
       Received(
           "evt.gateway.software_update_progress", "object",
           R"({"name":"old","version":"","action":"uninstall","stage":"failed","error":"E: locked"})"),
       "  uninstall old: failed: E: locked\n"},
      // An app install shows the run, and of the version report the app's row alone.
      {"install's planned report", Show::kAppReport, "bexmo",
       Received("evt.gateway.software_update_report", "object",
                R"({"Stage":"planned","PlannedCnt":1,"SuccessCnt":0,"FailedCnt":0,"Errors":""})"),
       "planned: 1 change\n"},
      {"install's progress", Show::kAppReport, "bexmo",
       Received(
           "evt.gateway.software_update_progress", "object",
           R"({"name":"bexmo","version":"1.0.2","action":"install","stage":"done","error":""})"),
       "  install bexmo 1.0.2: done\n"},
      {"install's versions", Show::kAppReport, "bexmo",
       Received("evt.app.version_report", "object", kVersionReport),
       "NAME   STATUS                INSTALLED  AVAILABLE\n"
       "bexmo  install ok installed  1.0.1      1.0.2\n"},
      {"versions without the app", Show::kAppReport, "tolvan",
       Received("evt.app.version_report", "object", kVersionReport), ""},
      {"install's result", Show::kAppReport, "bexmo",
       Received(
           "evt.app.ctrl_report", "str_map",
           R"({"app":"bexmo","app_status":"active","op":"install","op_error":"","op_status":"ok"})"),
       "bexmo: install done, service active\n"},
      // Failures go to standard error only.
      {"error report", Show::kText, "max_try_time",
       Received("evt.error.report", "string", R"("failed to process incoming message")",
                R"({"msg":"config: failed to parse duration: x"})"),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 12ms latency is what the ping line reports as "answered in 12ms".
    EXPECT_EQ(Render(c.show, c.label, c.answer, 12ms), c.text);
  }
}

// An error report's text comes from the "msg" property when present, otherwise from its string
// value. An app error report uses err_text. A failed ctrl report becomes "<op> <app>: <op_error>".
// An executed update with failures gives its Errors text. Anything else counts as success with
// empty text.
TEST(OutputTest, FailuresAreRecognisedWithTheirText) {
  const std::vector<std::tuple<std::string, bus::ZentMessage, bool, std::string>> cases = {
      {"error report",
       Received("evt.error.report", "string", R"("failed to process incoming message")",
                R"({"msg":"config: invalid auto update strategy: nightly"})"),
       true, "config: invalid auto update strategy: nightly"},
      {"error report without msg",
       Received("evt.error.report", "string", R"("failed to process incoming message")"), true,
       "failed to process incoming message"},
      {"app error report",
       Received(
           "evt.app.error_report", "str_map",
           R"({"err_code":"E1","err_text":"no such directory","op":"list","req_cmd":"cmd.fs.get_list"})"),
       true, "no such directory"},
      {"failed operation",
       Received(
           "evt.app.ctrl_report", "str_map",
           R"({"app":"broken","app_status":"","op":"stop","op_error":"exit status 1","op_status":"error"})"),
       true, "stop broken: exit status 1"},
      {"successful operation",
       Received(
           "evt.app.ctrl_report", "str_map",
           R"({"app":"bexmo","app_status":"active","op":"start","op_error":"","op_status":"ok"})"),
       false, ""},
      {"executed update with failures",
       Received(
           "evt.gateway.software_update_report", "object",
           R"({"Stage":"executed","PlannedCnt":0,"SuccessCnt":0,"FailedCnt":1,"Errors":"bexmo: no space"})"),
       true, "bexmo: no space"},
      {"executed update",
       Received("evt.gateway.software_update_report", "object",
                R"({"Stage":"executed","PlannedCnt":0,"SuccessCnt":1,"FailedCnt":0,"Errors":""})"),
       false, ""},
      {"setting report", Received("evt.config.max_try_time_report", "string", R"("3h0m0s")"), false,
       ""},
  };
  for (const auto& [what, answer, failed, text] : cases) {
    SCOPED_TRACE(what);
    const Verdict verdict = Judge(answer);
    EXPECT_EQ(verdict.failed, failed);
    EXPECT_EQ(verdict.error, text);
  }
}

// Rows are sorted by resource_name whatever order the reports came in, and an empty full name is
// shown as "-".
TEST(OutputTest, DiscoveryListsEveryAppSortedByName) {
  const auto report = [](const std::string& name, const std::string& full) {
    return Received("evt.discovery.report", "object",
                    R"({"resource_name":")" + name +
                        R"(","resource_type":"app","resource_full_name":")" + full +
                        R"(","version":"1","instance_id":"1"})");
  };
  EXPECT_EQ(RenderDiscovery({report("vlbodvar", "VL Bodvar"), report("bexmo", "")}),
            "NAME      TYPE  FULL NAME  VERSION  INSTANCE\n"
            "bexmo     app   -          1        1\n"
            "vlbodvar  app   VL Bodvar  1        1\n");
}

// Each column is as wide as its widest cell plus a two-space gap: "wide cell" is 9 wide, so LONG
// HEADER starts at 11 and C at 11 + 11 + 2 = 24, where row b's "z" also lands. Empty cells at the
// end of a row are dropped, so no line ends in blanks. With no rows, only the header is printed.
TEST(OutputTest, TablesAlignColumnsWithoutTrailingBlanks) {
  EXPECT_EQ(FormatTable({"A", "LONG HEADER", "C"}, {{"wide cell", "x", ""}, {"b", "", "z"}}),
            "A          LONG HEADER  C\n"
            "wide cell  x\n"
            "b                       z\n");
  EXPECT_EQ(FormatTable({"ONLY"}, {}), "ONLY\n");
}

TEST(OutputTest, SettingsListNamesEveryKeyWithItsValue) {
  // Only one value is given, so every other setting must show "?" in its row.
  const std::string text = RenderSettings({{"task_check_interval", "15m0s"}});
  EXPECT_EQ(text.rfind("KEY ", 0), 0u) << text;
  for (const SettingInfo& setting : Settings()) {
    const size_t at = text.find("\n" + setting.name + " ");
    ASSERT_NE(at, std::string::npos) << setting.name;
    // The row runs from just after the newline before the name to the next newline; on the last
    // row find returns npos and substr takes the rest.
    const std::string row = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    const std::string value = setting.name == "task_check_interval" ? "15m0s" : "?";
    EXPECT_NE(row.find(" " + value + " "), std::string::npos) << row;
    EXPECT_NE(row.find(setting.meaning), std::string::npos) << row;
  }
}

// Pretty output indents the value with tabs but leaves the type line alone.
TEST(OutputTest, PrettyIndentsTheValueOfAnAnswerShownAsItIs) {
  EXPECT_EQ(Render(Show::kAnswer, "", Received("evt.x.report", "object", R"({"a":[1]})"), 0ms,
                   /*pretty=*/true),
            "evt.x.report\n{\n\t\"a\": [\n\t\t1\n\t]\n}\n");
}

// One line per message for `watch`.
TEST(OutputTest, SummariesSayInOneLineWhatAMessageIsAbout) {
  // Executed-update errors are joined with "; ". Version reports list each package's version with
  // any update, or "-" when not installed. An error report gives its msg, and a notification gives
  // EventName and MessageContent. A ping response gives nothing, and an unknown type falls back to
  // the raw value JSON.
  const std::vector<std::pair<bus::ZentMessage, std::string>> cases = {
      {Received("evt.state.report", "string", R"("RUNNING")"), "RUNNING"},
      {Received("evt.gateway.software_update_report", "object",
                R"({"Stage":"planned","PlannedCnt":2,"SuccessCnt":0,"FailedCnt":0,"Errors":""})"),
       "planned: 2 changes"},
      {Received(
           "evt.gateway.software_update_report", "object",
           R"({"Stage":"executed","PlannedCnt":0,"SuccessCnt":1,"FailedCnt":2,"Errors":"a failed\nb failed"})"),
       "executed: 1 succeeded, 2 failed: a failed; b failed"},
      {Received(
           "evt.gateway.software_update_progress", "object",
           R"({"name":"bexmo","version":"1.0.2","action":"install","stage":"done","error":""})"),
       "install bexmo 1.0.2: done"},
      {Received("evt.app.version_report", "object", kVersionReport),
       "bexmo 1.0.1 (update 1.0.2), lumra -"},
      {Received("evt.app.version_report", "object", "[]"), "no managed packages"},
      {Received(
           "evt.app.ctrl_report", "str_map",
           R"({"app":"bexmo","app_status":"active","op":"restart","op_error":"","op_status":"ok"})"),
       "bexmo: restart done, service active"},
      {Received("evt.error.report", "string", R"("failed to process incoming message")",
                R"({"msg":"another operation is already running, skipping message"})"),
       "another operation is already running, skipping message"},
      {Received("evt.notification.report", "str_map",
                R"({"EventName":"planned_updates","MessageContent":"Auto","DeviceId":""})"),
       "planned_updates Auto"},
      {Received("evt.ping.response", "null", "null"), ""},
      {Received("evt.other.report", "int_array", "[1,2]"), "[1,2]"},
  };
  for (const auto& [message, summary] : cases) {
    SCOPED_TRACE(message.Type);
    EXPECT_EQ(Summary(message), summary);
  }
}

}  // namespace
}  // namespace vlbodvar::ctl
