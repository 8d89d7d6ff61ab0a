/*
 * Drives the daemon's settings routes end to end. Each test starts the daemon through DaemonTest,
 * sends commands over the broker with Ask or Send, and checks both the answer and the config.json
 * the daemon rewrites in its working directory. Duration settings are read and set as text.
 * Refusals come back as error reports and leave the stored config unchanged. Requests for another
 * service or for a setting with no route get no answer at all.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "daemon_fixture.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using testing::DaemonTest;

class SettingsRoutesTest : public DaemonTest {
 protected:
  // Parses config.json afresh on each call, so it shows what the daemon last wrote; the
  // dereference assumes the file parses.
  common::Json Saved() { return *common::ParseJson(work_.Read("config.json")); }
  // A non-string answer becomes "<not text>", so a comparison fails with a readable value instead
  // of touching an empty optional.
  static std::string Text(const bus::ZentMessage& m) {
    auto text = m.GetStringValue();
    return text ? *text : "<not text>";
  }
  // Also checks the type as a side expectation; a missing "msg" property yields an empty string,
  // which shows up as a mismatch.
  static std::string ErrorOf(const bus::ZentMessage& m) {
    EXPECT_EQ(m.Type, "evt.error.report");
    return m.Properties && m.Properties->count("msg") ? m.Properties->at("msg") : "";
  }
};

TEST_F(SettingsRoutesTest, EveryDurationSettingIsReadAndChanged) {
  // An unparsable max_try_time in the config does not stop the start; its get answers with the
  // fallback listed below.
  StartDaemon(R"("updater": {"max_try_time": "not a duration"})");
  const std::pair<const char*, const char*> defaults[] = {
      {"registry_refresh_interval", "6h0m0s"},
      {"registry_refresh_timeout", "15s"},
      {"task_check_interval", "15m0s"},
      {"min_notify_hour", "10h0m0s"},
      {"max_notify_hour", "16h0m0s"},
      {"static_notify_time", "0s"},
      {"min_update_time", "1h0m0s"},
      {"max_update_time", "5h0m0s"},
      {"static_update_time", "0s"},
      {"max_try_time", "3h0m0s"},  // fallback
  };
  // Every get answers with evt.config.<setting>_report and a string value in the daemon's
  // normalized form.
  for (const auto& [setting, value] : defaults) {
    const auto answer = Ask(std::string("cmd.config.get_") + setting, "null", std::monostate());
    EXPECT_EQ(answer.Type, std::string("evt.config.") + setting + "_report");
    EXPECT_EQ(answer.ValueType, "string");
    EXPECT_EQ(Text(answer), value) << setting;
  }
  for (const auto& [setting, unused] : defaults) {
    // "90m" is echoed back as received, while the following get returns the normalized 1h30m0s (90
    // minutes = 1 h 30 m).
    const auto answer = Ask(std::string("cmd.config.set_") + setting, "string", std::string("90m"));
    EXPECT_EQ(answer.Type, std::string("evt.config.") + setting + "_report");
    EXPECT_EQ(Text(answer), "90m");  // as received
    EXPECT_EQ(Text(Ask(std::string("cmd.config.get_") + setting, "null", std::monostate())),
              "1h30m0s");
  }
  // The saved record keeps some settings at its top level and others nested under "registry" or
  // "updater".
  const common::Json saved = Saved();
  EXPECT_EQ(saved["task_check_interval"], "1h30m0s");
  EXPECT_EQ(saved["registry"]["refresh_timeout"], "1h30m0s");
  EXPECT_EQ(saved["updater"]["max_try_time"], "1h30m0s");
  EXPECT_EQ(saved["mqtt_server_uri"], broker_.uri());  // the whole record is written
  // An RFC 3339 time of the daemon's zone: "Z" or a "+hh:mm" offset at its end.
  const std::string configured_at = saved["configured_at"].get<std::string>();
  // "YYYY-MM-DDThh:mm:ss" has 19 characters, so 19 + 1 for "Z" gives 20 and 19 + 6 for "+hh:mm"
  // gives 25.
  EXPECT_TRUE(configured_at.size() == 20u || configured_at.size() == 25u) << configured_at;
}

TEST_F(SettingsRoutesTest, RefusalsAnswerWithErrorReportsAndStoreNothing) {
  StartDaemon();
  // Compared at the end, so no refused case may write the file, not even a partial change.
  const std::string before = work_.Read("config.json");
  struct Case {
    const char* type;
    const char* value_type;
    bus::ZentValue value;
    std::string error;
  };
  // The cases cover wrong value types, a duration without a unit, one too long to parse, unknown
  // and empty strategies, and zone names given as paths.
  const Case cases[] = {
      {"cmd.config.set_task_check_interval", "int", int64_t{10},
       "config: message value type int does not match the expected type string"},
      {"cmd.config.set_task_check_interval", "bool", true,
       "config: message value type bool does not match the expected type string"},
      {"cmd.config.set_max_try_time", "string", std::string("3"),
       "config: failed to parse duration: time: missing unit in duration \"3\""},
      {"cmd.config.set_min_update_time", "string", std::string(4096, '9') + "h",
       "config: failed to parse duration: time: invalid duration \"" + std::string(4096, '9') +
           "h\""},
      {"cmd.config.set_auto_update_strategy", "string", std::string("nightly"),
       "config: invalid auto update strategy: nightly"},
      {"cmd.config.set_auto_update_strategy", "string", std::string(""),
       "config: invalid auto update strategy: "},
      {"cmd.log.set_level", "string", std::string("verbose"), "not a valid log level: \"verbose\""},
      {"cmd.log.set_level", "str_array", bus::StrArray{"debug"},
       "wrong value type. expected string, got [debug]"},
      {"cmd.timezone.set", "string", std::string("Mars/Olympus"), "unknown time zone Mars/Olympus"},
      {"cmd.timezone.set", "string", std::string("../../../etc/shadow"),
       "time: invalid location name"},
      {"cmd.timezone.set", "string", std::string("/usr/share/zoneinfo/UTC"),
       "time: invalid location name"},
      {"cmd.timezone.set", "float", 1.5,
       "vlbodvar: provided time zone has an incorrect format: wrong value type. expected "
       "string, got 1.5"},
  };
  for (const Case& c : cases) {
    const auto answer = Ask(c.type, c.value_type, c.value);
    EXPECT_EQ(ErrorOf(answer), c.error) << c.type;
    // Every refusal carries the same generic text; the detail is only in the "msg" property.
    EXPECT_EQ(Text(answer), "failed to process incoming message");
  }
  EXPECT_EQ(work_.Read("config.json"), before);
}

TEST_F(SettingsRoutesTest, LogLevelAndStrategyAndTimezone) {
  StartDaemon();
  // The answer gives the level normalized ("warning"), while the saved record and a later get keep
  // the text as sent ("WARN").
  auto answer = Ask("cmd.log.set_level", "string", std::string("WARN"));
  EXPECT_EQ(answer.Type, "evt.log.level_report");
  EXPECT_EQ(Text(answer), "warning");
  EXPECT_EQ(Saved()["log_level"], "WARN");
  EXPECT_EQ(Text(Ask("cmd.log.get_level", "null", std::monostate())), "WARN");
  answer = Ask("cmd.log.set_level", "string", std::string("Trace"));
  EXPECT_EQ(Text(answer), "trace");

  EXPECT_EQ(Text(Ask("cmd.config.get_auto_update_strategy", "null", std::monostate())),
            "recommended");
  EXPECT_EQ(Text(Ask("cmd.config.set_auto_update_strategy", "string", std::string("beta"))),
            "beta");
  EXPECT_EQ(Saved()["registry"]["auto_update_strategy"], "beta");

  // With no zone configured the get answers with an empty string; setting an empty string later
  // clears the zone again.
  EXPECT_EQ(Text(Ask("cmd.timezone.get", "null", std::monostate())), "");
  answer = Ask("cmd.timezone.set", "string", std::string("Europe/Oslo"));
  EXPECT_EQ(answer.Type, "evt.timezone.report");
  EXPECT_EQ(Text(answer), "Europe/Oslo");
  EXPECT_EQ(Saved()["time_zone"], "Europe/Oslo");
  EXPECT_EQ(Text(Ask("cmd.timezone.get", "null", std::monostate())), "Europe/Oslo");
  EXPECT_EQ(Text(Ask("cmd.timezone.set", "string", std::string(""))), "");
  EXPECT_EQ(Saved()["time_zone"], "");
}

TEST_F(SettingsRoutesTest, OtherServicesAndUnhandledSettingsGetNoAnswer) {
  StartDaemon();
  // Addressed to a service other than the daemon's own, so no route should match.
  const std::string other =
      Send("cmd.config.get_task_check_interval", "null", std::monostate(), "some-other-app");
  const std::string unexposed = Send("cmd.config.set_initial_backoff", "string", std::string("1s"));
  // A later request is answered, and nothing came for the two before it.
  Ask("cmd.config.get_task_check_interval", "null", std::monostate());
  // The later Ask was answered, so an answer to either earlier request would already be in; the
  // waits are only a margin.
  EXPECT_FALSE(Answer(other, 2s));
  EXPECT_FALSE(Answer(unexposed, 1s));
}

TEST_F(SettingsRoutesTest, AnswersGoToTheResponseTopicWhenOneIsGiven) {
  StartDaemon();
  // With a response topic given, the answer goes there instead of the event topic, and it still
  // names the daemon as its source.
  const std::string uid = Send("cmd.config.get_task_check_interval", "null", std::monostate(),
                               "vlbodvar", "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
  auto answer = Answer(uid);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Topic, "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
  EXPECT_EQ(answer->Payload->Source, "vlbodvar");
}

}  // namespace
}  // namespace vlbodvar
