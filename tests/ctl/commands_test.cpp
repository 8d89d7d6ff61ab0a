/*
 * Checks BuildRequest, which turns command words into a bus request. A request holds the topic,
 * the envelope's type, service and value with its value type, and the way answers are collected
 * and shown. It also says whether the event topic is watched and whether the daemon counts the
 * request as taking its lock. Further tests check that every entry of Settings() yields a get and
 * a set request, and check the error text for words that make no command.
 */
#include "ctl/commands.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace vlbodvar::ctl {
namespace {

using namespace std::string_literals;

using Words = std::vector<std::string>;

// One expected request per row; takes_lock defaults to false, so only rows that list a tenth value
// expect the lock.
struct Expected {
  Words words;
  std::string topic;
  std::string type;
  std::string service;
  std::string value_type;
  // "null" here means the envelope carries no value.
  std::string value;  // the envelope's "val" as JSON
  Collect collect;
  Show show;
  bool watch_event_topic;
  bool takes_lock = false;  // the daemon skips it silently while busy
};

// The "val" member of the envelope's JSON form.
std::string ValueJson(const bus::ZentMessage& message) {
  auto json = common::ParseJson(message.SerializeToJson().value());
  return common::WriteJson(json.value()["val"]);
}

TEST(CommandsTest, EachCommandSendsTheDaemonsOwnMessage) {
  // Most commands go to the daemon's command topic; only discover and a send with --topic use
  // another.
  const char* cmd = kCommandTopic;
  // Discover goes to the discovery topic with service "system", and every other row defaults to
  // service "vlbodvar". Config values such as "90m" are sent as plain strings, unchecked. A send
  // with --val but no --val-t gets "object" for a JSON object. The lock is expected for app
  // restart, app uninstall and a send of cmd.systemos.get_system_report. It is not expected for
  // app status or for a send of cmd.app.ctrl with op status.
  const std::vector<Expected> cases = {
      {{"discover"},
       kDiscoveryTopic,
       "cmd.discovery.request",
       "system",
       "null",
       "null",
       Collect::kDiscovery,
       Show::kDiscovery,
       false},
      {{"ping"},
       cmd,
       "cmd.ping.request",
       "vlbodvar",
       "null",
       "null",
       Collect::kFirstAnswer,
       Show::kPing,
       false},
      {{"app", "restart", "bexmo"},
       cmd,
       "cmd.app.ctrl",
       "vlbodvar",
       "str_map",
       R"({"app":"bexmo","op":"restart"})",
       Collect::kAppOperation,
       Show::kAppReport,
       true,
       true},
      {{"app", "uninstall", "lumra"},
       cmd,
       "cmd.app.ctrl",
       "vlbodvar",
       "str_map",
       R"({"app":"lumra","op":"uninstall"})",
       Collect::kAppOperation,
       Show::kAppReport,
       true,
       true},
      {{"app", "status", "bexmo"},
       cmd,
       "cmd.app.ctrl",
       "vlbodvar",
       "str_map",
       R"({"app":"bexmo","op":"status"})",
       Collect::kAppOperation,
       Show::kAppReport,
       true},
      {{"config", "get", "task_check_interval"},
       cmd,
       "cmd.config.get_task_check_interval",
       "vlbodvar",
       "null",
       "null",
       Collect::kFirstAnswer,
       Show::kText,
       false},
      {{"config", "set", "max_try_time", "90m"},
       cmd,
       "cmd.config.set_max_try_time",
       "vlbodvar",
       "string",
       R"("90m")",
       Collect::kFirstAnswer,
       Show::kText,
       false},
      {{"config", "set", "auto_update_strategy", "latest"},
       cmd,
       "cmd.config.set_auto_update_strategy",
       "vlbodvar",
       "string",
       R"("latest")",
       Collect::kFirstAnswer,
       Show::kText,
       false},
      {{"log-level"},
       cmd,
       "cmd.log.get_level",
       "vlbodvar",
       "null",
       "null",
       Collect::kFirstAnswer,
       Show::kText,
       false},
      {{"log-level", "DEBUG"},
       cmd,
       "cmd.log.set_level",
       "vlbodvar",
       "string",
       R"("DEBUG")",
       Collect::kFirstAnswer,
       Show::kText,
       false},
      {{"timezone"},
       cmd,
       "cmd.timezone.get",
       "vlbodvar",
       "null",
       "null",
       Collect::kFirstAnswer,
       Show::kText,
       false},
      {{"timezone", "Europe/Oslo"},
       cmd,
       "cmd.timezone.set",
       "vlbodvar",
       "string",
       R"("Europe/Oslo")",
       Collect::kFirstAnswer,
       Show::kText,
       false},
      {{"versions"},
       cmd,
       "cmd.app.get_version",
       "vlbodvar",
       "null",
       "null",
       Collect::kFirstAnswer,
       Show::kVersions,
       false},
      {{"check-updates"},
       cmd,
       "cmd.app.check_updates",
       "vlbodvar",
       "null",
       "null",
       Collect::kFirstAnswer,
       Show::kVersions,
       false},
      {{"software-update"},
       cmd,
       "cmd.gateway.software_update",
       "vlbodvar",
       "null",
       "null",
       Collect::kUpdateRun,
       Show::kUpdateRun,
       true},
      {{"send", "cmd.systemos.get_system_report"},
       cmd,
       "cmd.systemos.get_system_report",
       "vlbodvar",
       "null",
       "null",
       Collect::kFirstAnswer,
       Show::kAnswer,
       true,
       true},
      {{"send", "cmd.app.ctrl", "--val-t", "str_map", "--val", R"({"app":"x1","op":"status"})"},
       cmd,
       "cmd.app.ctrl",
       "vlbodvar",
       "str_map",
       R"({"app":"x1","op":"status"})",
       Collect::kFirstAnswer,
       Show::kAnswer,
       true},
      {{"send", "cmd.other.do", "--serv", "other", "--topic", "pt:j1/mt:cmd/rt:app/rn:other/ad:1",
        "--val", R"({"n":[1,2]})"},
       "pt:j1/mt:cmd/rt:app/rn:other/ad:1",
       "cmd.other.do",
       "other",
       "object",
       R"({"n":[1,2]})",
       Collect::kFirstAnswer,
       Show::kAnswer,
       true},
      {{"send", "cmd.x.y", "--val-t", "int", "--val", "42"},
       cmd,
       "cmd.x.y",
       "vlbodvar",
       "int",
       "42",
       Collect::kFirstAnswer,
       Show::kAnswer,
       true},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto request = BuildRequest(c.words);
    ASSERT_TRUE(request.ok()) << request.error().Message();
    EXPECT_EQ(request->topic, c.topic);
    EXPECT_EQ(request->message.Type, c.type);
    EXPECT_EQ(request->message.Service, c.service);
    EXPECT_EQ(request->message.ValueType, c.value_type);
    EXPECT_EQ(ValueJson(request->message), c.value);
    EXPECT_EQ(request->collect, c.collect);
    EXPECT_EQ(request->show, c.show);
    EXPECT_EQ(request->watch_event_topic, c.watch_event_topic);
    EXPECT_EQ(request->takes_lock, c.takes_lock);
    // Every request is a fresh envelope that answers can be matched to.
    EXPECT_EQ(request->message.UID.size(), 36u);
    // Every envelope carries version "1", matching the "ver" member of answers read off the bus.
    EXPECT_EQ(request->message.Version, "1");
  }
}

// The set value "1h" is accepted for every setting, so BuildRequest does not check values per
// setting, even for auto_update_strategy.
TEST(CommandsTest, EveryListedSettingHasGetAndSet) {
  for (const SettingInfo& setting : Settings()) {
    auto get = BuildRequest({"config", "get", setting.name});
    auto set = BuildRequest({"config", "set", setting.name, "1h"});
    ASSERT_TRUE(get.ok() && set.ok()) << setting.name;
    EXPECT_EQ(get->message.Type, "cmd.config.get_" + setting.name);
    EXPECT_EQ(set->message.Type, "cmd.config.set_" + setting.name);
    // The label is the setting name, which Render later prints in front of the value, as in
    // "task_check_interval: 15m0s".
    EXPECT_EQ(get->label, setting.name);
  }
}

// The messages show that a close typo gains a "did you mean" hint while a distant word such as
// "frob" or "reboot" gets none. An unknown setting with no close match points to the config list
// command instead.
TEST(CommandsTest, WordsThatMakeNoCommandAreRefused) {
  // The s suffix matters: a plain literal converted to std::string stops at its first NUL, which
  // would drop the trailing \0 that marks an exact message.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{}, "no command given"},
      {{"reboot"}, "unknown command \"reboot\"\0"s},
      {{"ping", "now"}, "wrong number of arguments for \"ping\""},
      {{"app", "status"}, "wrong number of arguments for \"app\""},
      {{"app", "frob", "bexmo"}, "unknown app operation \"frob\"\0"s},
      {{"app", "restrat", "bexmo"},
       "unknown app operation \"restrat\" (did you mean \"restart\"?)\0"s},
      {{"app", "status", "../etc"}, "invalid app name \"../etc\""},
      {{"app", "stop", "--now"}, "invalid app name \"--now\""},
      {{"config"}, "wrong number of arguments for \"config\""},
      {{"config", "get", "log_file"},
       "unknown setting \"log_file\" (\"vlbctl config list\" shows them)"},
      {{"config", "set", "task_check_intreval", "1m"},
       "unknown setting \"task_check_intreval\" (did you mean \"task_check_interval\"?)\0"s},
      {{"config", "lsit"}, "unknown config action \"lsit\" (did you mean \"list\"?)\0"s},
      {{"verions"}, "unknown command \"verions\" (did you mean \"versions\"?)\0"s},
      {{"software"}, "unknown command \"software\" (did you mean \"software-update\"?)\0"s},
      {{"config", "set", "max_try_time"}, "wrong number of arguments for \"config set\""},
      {{"config", "drop", "x"}, "unknown config action \"drop\""},
      {{"log-level", "a", "b"}, "wrong number of arguments for \"log-level\""},
      {{"versions", "all"}, "wrong number of arguments for \"versions\""},
      {{"send"}, "wrong number of arguments for \"send\""},
      {{"send", "--serv", "x"}, "send needs a message type"},
      {{"send", "cmd.x.y", "--val"}, "option --val needs a value"},
      {{"send", "cmd.x.y", "--bogus", "1"}, "unknown option --bogus for \"send\""},
      {{"send", "cmd.x.y", "--topic", "a//b"}, "invalid topic \"a//b\""},
      {{"send", "cmd.x.y", "--val", "{nope"}, "--val is not JSON"},
      {{"send", "cmd.x.y", "--val-t", "str_map", "--val", "[1]"},
       "--val does not fit the value type \"str_map\""},
      {{"send", "cmd.x.y", "--val-t", "int", "--val", "\"x\""},
       "--val does not fit the value type \"int\""},
  };
  for (const auto& [words, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    auto request = BuildRequest(words);
    ASSERT_FALSE(request.ok());
    // Wrapped causes follow the text after ": "; a text ending in \0 is the whole message.
    if (!message.empty() && message.back() == '\0') {
      EXPECT_EQ(request.error().Message(), message.substr(0, message.size() - 1));
    } else {
      // A prefix comparison lets a message carry a wrapped cause, as "--val is not JSON" may be
      // followed by the JSON parser's own detail.
      EXPECT_EQ(request.error().Message().substr(0, message.size()), message);
    }
  }
}

}  // namespace
}  // namespace vlbodvar::ctl
