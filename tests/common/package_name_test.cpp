/*
 * Checks PackageName::Parse against names it accepts and names that each break one rule. It also
 * checks the reduction of unit names to a base name and the short quoting used in messages.
 */
#include "common/package_name.h"

#include <gtest/gtest.h>

#include <string>

namespace vlbodvar::common {
namespace {

TEST(PackageNameTest, AcceptsDebianNames) {
  for (const std::string name :
       {"bexmo", "vlbodvar", "libstdc++6", "g++", "python3.11", "0ad", "xz-utils", "a0"}) {
    auto parsed = PackageName::Parse(name);
    ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error().Message();
    EXPECT_EQ(parsed->str(), name);
  }
}

TEST(PackageNameTest, RefusesEverythingElseWithTheRuleThatFailed) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The rules apply in a fixed order and only the first failure is reported: length, then first
  // character, then allowed characters, then systemd unit suffixes, then last character. So "*"
  // fails on length rather than on its character. "ssh.service" passes the character set before
  // failing as a unit. The NUL row is built with an explicit length so the byte stays in the text.
  const Case cases[] = {
      {"", "invalid package name \"\": it must have at least two characters"},
      {"a", "invalid package name \"a\": it must have at least two characters"},
      {"-rf", "invalid package name \"-rf\": it must begin with a lowercase letter or a digit"},
      {".x", "invalid package name \".x\": it must begin with a lowercase letter or a digit"},
      {"Bexmo", "invalid package name \"Bexmo\": it must begin with a lowercase letter or a digit"},
      {"/var/tmp/x.service",
       "invalid package name \"/var/tmp/x.service\": it must begin with a lowercase letter or a "
       "digit"},
      {"*", "invalid package name \"*\": it must have at least two characters"},
      {"ss*",
       "invalid package name \"ss*\": it may hold only lowercase letters, digits, '+', '-' "
       "and '.'"},
      {std::string("ssh\0x", 5),
       "invalid package name \"ssh\\x00x\": it may hold only lowercase letters, digits, '+', '-' "
       "and '.'"},
      {"a b",
       "invalid package name \"a b\": it may hold only lowercase letters, digits, '+', '-' "
       "and '.'"},
      {"ssh.service", "invalid package name \"ssh.service\": it must not name a systemd unit"},
      {"x.socket", "invalid package name \"x.socket\": it must not name a systemd unit"},
      {"bexmo.timer", "invalid package name \"bexmo.timer\": it must not name a systemd unit"},
      // apt-get install reads "zstd-" as the removal of zstd, and "libfoo." as a pattern.
      {"zstd-",
       "invalid package name \"zstd-\": it must end with a lowercase letter, a digit or "
       "'+'"},
      {"libfoo.",
       "invalid package name \"libfoo.\": it must end with a lowercase letter, a digit "
       "or '+'"},
  };
  for (const auto& c : cases) {
    auto parsed = PackageName::Parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.error);
  }
}

TEST(PackageNameTest, UnitNamesStandForTheirBaseName) {
  // The suffix after a dot and any instance after '@' are removed. ".service" stays whole because
  // nothing would remain before the dot.
  EXPECT_EQ(UnitBaseName("ssh.service"), "ssh");
  EXPECT_EQ(UnitBaseName("ssh@1.service"), "ssh");
  EXPECT_EQ(UnitBaseName("getty@tty1"), "getty");
  EXPECT_EQ(UnitBaseName("bexmo"), "bexmo");
  EXPECT_EQ(UnitBaseName(".service"), ".service");
}

TEST(PackageNameTest, QuotesLongAndBinaryNamesShortly) {
  // Names over 64 bytes are cut to 64 with "..." added. Quote and backslash are escaped, and
  // control bytes are written in hex, a newline as \x0a.
  EXPECT_EQ(QuoteName(std::string(70, 'a')), "\"" + std::string(64, 'a') + "...\"");
  EXPECT_EQ(QuoteName("a\"b\\\n"), "\"a\\\"b\\\\\\x0a\"");
}

}  // namespace
}  // namespace vlbodvar::common
