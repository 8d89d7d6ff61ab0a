/*
 * Checks that RedactSecrets replaces the value of each listed key with *** and leaves every other
 * byte as it was, whether or not the text parses as JSON.
 */
#include "log/redact.h"

#include <gtest/gtest.h>

namespace vlbodvar::log {
namespace {

TEST(RedactSecrets, ReplacesEverySecretValueWhetherOrNotTheTextIsJson) {
  const std::vector<std::string> keys = {"mqtt_server_password", "token"};
  struct Case {
    const char* label;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid JSON",
       "{\n\t\"mqtt_server_username\": \"hub\",\n\t\"mqtt_server_password\": \"s3cr\\\"et\"\n}",
       "{\n\t\"mqtt_server_username\": \"hub\",\n\t\"mqtt_server_password\": \"***\"\n}"},
      {"keys without regard to case, nested, twice",
       R"({"MQTT_Server_Password":"a","x":{"token":"b"},"token" :"c"})",
       R"({"MQTT_Server_Password":"***","x":{"token":"***"},"token" :"***"})"},
      {"escaped key", R"({"mqtt_server_p\u0061ssword":"a"})",
       R"({"mqtt_server_p\u0061ssword":"***"})"},
      {"not a string", R"({"token": 12345, "n": 1})", R"({"token": ***, "n": 1})"},
      {"object value", R"({"token": {"a":"}"}, "n": 1})", R"({"token": ***, "n": 1})"},
      {"cut short inside the secret", R"({"a":1,"mqtt_server_password":"s3cr)",
       R"({"a":1,"mqtt_server_password":"***")"},
      {"broken elsewhere", R"({"a":,, "mqtt_server_password":"s3cret" oops)",
       R"({"a":,, "mqtt_server_password":"***" oops)"},
      {"the key as a value is no key", R"({"a":"token","b":"token"})",
       R"({"a":"token","b":"token"})"},
      {"other keys untouched", R"({"mqtt_server_password_hint":"x"})",
       R"({"mqtt_server_password_hint":"x"})"},
      {"not JSON at all", "mqtt_server_password=s3cret", "mqtt_server_password=s3cret"},
  };
  for (const auto& c : cases) {
    // The label names the failing case in the test output.
    EXPECT_EQ(RedactSecrets(c.text, keys), c.want) << c.label;
  }
}

}  // namespace
}  // namespace vlbodvar::log
