/*
 * Drives the settings, log level and timezone command table. Send wraps a command in an envelope
 * on the app topic, with a fixed UID, and hands it to the first route whose voters all accept. It
 * then returns the reply envelope. Tests check which commands the table takes and the reply type,
 * correlation and canonical values. They also check that refused values change neither the saved
 * config nor the log level, and that log level and timezone round-trip through set and get. Saved
 * reads back the config file written under the working directory.
 */
#include "internal/routing/routing.h"

#include <gtest/gtest.h>

#include "log/logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::routing {
namespace {

using framework::router::Routing;
using testing::TempDir;

// Drives the routing table the way the router does: the first routing whose voters all agree
// handles the message.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This file is only read. Changes are written to the working directory, which is what Saved
    // reads.
    conf_.Write("config.json", R"({"log_level":"info","updater":{"max_try_time":"3h0m0s"}})");
    settings_ = std::make_unique<config::Service>(conf_ / "", work_ / "");
    ASSERT_FALSE(settings_->Load());
    routes_ = New(*settings_);
  }

  // The handler's reply envelope; nullopt when no route takes the message or none is sent.
  std::optional<bus::ZentMessage> Send(const std::string& type, const std::string& value_type,
                                       bus::ZentValue value,
                                       const std::string& service = "vlbodvar") {
    bus::Message message;
    message.Topic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
    message.Addr = std::make_shared<bus::Address>(*bus::NewAddressFromString(message.Topic));
    auto envelope = bus::NewMessage(type, service, value_type, std::move(value));
    envelope.UID = "request-uid";
    message.Payload = std::make_shared<bus::ZentMessage>(envelope);
    // Unlike the registry fixture, delivery stops at the first accepting route.
    for (const Routing& routing : routes_) {
      bool accepted = true;
      for (const auto& voter : routing.voters) accepted = accepted && voter->Vote(message);
      if (!accepted) continue;
      auto reply = routing.handler->Handle(message);
      if (!reply || !reply->Payload) return std::nullopt;
      return *reply->Payload;
    }
    return std::nullopt;
  }

  static std::string Text(const bus::ZentMessage& m) { return *m.GetStringValue(); }
  static std::string ErrorText(const bus::ZentMessage& m) {
    EXPECT_EQ(m.Type, "evt.error.report");
    // The error text travels in the "msg" property. A reply without properties gives an empty
    // string.
    return m.Properties ? m.Properties->at("msg") : "";
  }
  common::Json Saved() { return *common::ParseJson(work_.Read("config.json")); }

  TempDir conf_;
  TempDir work_;
  std::unique_ptr<config::Service> settings_;
  std::vector<Routing> routes_;
};

TEST_F(RoutesTest, TableTakesOnlyItsOwnCommands) {
  ASSERT_EQ(routes_.size(), 26u);  // 24 setting routes and the two timezone routes
  for (const char* type :
       {"cmd.log.set_level", "cmd.log.get_level", "cmd.config.get_auto_update_strategy",
        "cmd.config.set_auto_update_strategy", "cmd.config.get_registry_refresh_interval",
        "cmd.config.set_max_try_time", "cmd.timezone.get", "cmd.timezone.set"}) {
    // Even an invalid "x" gets a reply, an error report if nothing else, so the presence of a
    // reply shows that some route took the command.
    auto reply = Send(type, "string", std::string("x"));
    EXPECT_TRUE(reply.has_value()) << type;
  }
  EXPECT_FALSE(Send("cmd.config.set_initial_backoff", "string", std::string("1s")));
  // The command type exists, but a message from another service matches no route.
  EXPECT_FALSE(Send("cmd.config.get_max_try_time", "string", std::string(), "other-service"));
}

TEST_F(RoutesTest, DurationSettingsAnswerCanonicallyAndEchoTheSetValue) {
  auto reply = Send("cmd.config.get_registry_refresh_timeout", "null", std::monostate());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, "evt.config.registry_refresh_timeout_report");
  EXPECT_EQ(reply->ValueType, "string");
  EXPECT_EQ(Text(*reply), "15s");  // fallback
  // Each reply correlates to the request's UID.
  EXPECT_EQ(reply->CorrelationID, "request-uid");
  EXPECT_EQ(reply->Service, "vlbodvar");

  testing::LogCapture log(log::Level::kInfo);
  reply = Send("cmd.config.set_min_notify_hour", "string", std::string("9h"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, "evt.config.min_notify_hour_report");
  EXPECT_EQ(Text(*reply), "9h");
  // The reply echoes "9h" as sent, while the file stores the canonical "9h0m0s" along with a
  // configured_at stamp.
  EXPECT_EQ(Saved()["updater"]["min_notify_hour"], "9h0m0s");
  EXPECT_FALSE(Saved()["configured_at"].get<std::string>().empty());
  const auto changed = log.WithMessage("configuration setting has been changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["setting"], "min_notify_hour");
  EXPECT_EQ(changed[0]["value"], "9h");

  ASSERT_TRUE(Send("cmd.config.set_max_try_time", "string", std::string("3600s")));
  // "3600s" is stored and then reported by get in canonical form.
  EXPECT_EQ(Text(*Send("cmd.config.get_max_try_time", "null", std::monostate())), "1h0m0s");
}

TEST_F(RoutesTest, BadSetValuesAreRefusedAndNothingIsStored) {
  const std::string before = work_.Read("config.json");  // no file yet
  struct Case {
    const char* type;
    const char* value_type;
    bus::ZentValue value;
    const char* error;
  };
  // These cover a wrong value type, a missing unit, unparsable and empty durations, an unknown
  // strategy, bad log levels, and timezone names that are unknown or look like file paths.
  const Case cases[] = {
      {"cmd.config.set_task_check_interval", "int", int64_t{10},
       "config: message value type int does not match the expected type string"},
      {"cmd.config.set_max_try_time", "string", std::string("3"),
       "config: failed to parse duration: time: missing unit in duration \"3\""},
      {"cmd.config.set_task_check_interval", "string", std::string("ten minutes"),
       "config: failed to parse duration: time: invalid duration \"ten minutes\""},
      {"cmd.config.set_task_check_interval", "string", std::string(""),
       "config: failed to parse duration: time: invalid duration \"\""},
      {"cmd.config.set_auto_update_strategy", "string", std::string("nightly"),
       "config: invalid auto update strategy: nightly"},
      {"cmd.config.set_auto_update_strategy", "str_map", bus::StrMap{{"a", "b"}},
       "config: message value type str_map does not match the expected type string"},
      {"cmd.log.set_level", "string", std::string("verbose"), "not a valid log level: \"verbose\""},
      {"cmd.log.set_level", "int", int64_t{5}, "wrong value type. expected string, got 5"},
      {"cmd.timezone.set", "string", std::string("Mars/Olympus"), "unknown time zone Mars/Olympus"},
      {"cmd.timezone.set", "string", std::string("../../etc/passwd"),
       "time: invalid location name"},
      {"cmd.timezone.set", "string", std::string("/etc/passwd"), "time: invalid location name"},
      {"cmd.timezone.set", "string", std::string("\\x"), "time: invalid location name"},
      {"cmd.timezone.set", "int", int64_t{1},
       "vlbodvar: provided time zone has an incorrect format: wrong value type. expected "
       "string, got 1"},
  };
  for (const Case& c : cases) {
    auto reply = Send(c.type, c.value_type, c.value);
    ASSERT_TRUE(reply) << c.type;
    EXPECT_EQ(ErrorText(*reply), c.error) << c.type;
  }
  EXPECT_EQ(work_.Read("config.json"), before);
  // The refused level changes leave the level from the config, info.
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);
}

TEST_F(RoutesTest, LogLevelIsStoredAsSentAndReportedCanonically) {
  const log::Level previous = log::GetLevel();
  auto reply = Send("cmd.log.set_level", "string", std::string("WARN"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, "evt.log.level_report");
  // The reply carries the canonical name, while the file and later get calls keep "WARN" exactly
  // as sent.
  EXPECT_EQ(Text(*reply), "warning");
  EXPECT_EQ(log::GetLevel(), log::Level::kWarning);
  EXPECT_EQ(Saved()["log_level"], "WARN");
  EXPECT_EQ(Text(*Send("cmd.log.get_level", "null", std::monostate())), "WARN");
  // The log level is process-wide, so it is restored for the tests that follow.
  log::SetLevel(previous);
}

TEST_F(RoutesTest, TimezoneIsCheckedStoredAndReported) {
  // No timezone is configured at first, so get answers with an empty string.
  EXPECT_EQ(Text(*Send("cmd.timezone.get", "null", std::monostate())), "");
  // "Local" and the empty name are accepted too. Each name is stored and reported exactly as
  // given.
  for (const char* name : {"Europe/Oslo", "UTC", "Local", ""}) {
    auto reply = Send("cmd.timezone.set", "string", std::string(name));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Type, "evt.timezone.report");
    EXPECT_EQ(Text(*reply), name);
    EXPECT_EQ(Saved()["time_zone"], name);
    EXPECT_EQ(Text(*Send("cmd.timezone.get", "null", std::monostate())), name);
  }
}

}  // namespace
}  // namespace vlbodvar::internal::routing
