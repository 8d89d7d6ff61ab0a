/*
 * Checks ParseCommandLine, which separates global options from the command's words. The tests
 * cover the defaults with no options, values given either as the next word or after "=", and
 * global options placed after the command. They also cover dashed words that belong to the
 * command, the "--" terminator, and the exact error text for each refused value.
 */
#include "ctl/command_line.h"

#include <gtest/gtest.h>

namespace vlbodvar::ctl {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// With no options, host and port stay unset optionals rather than carrying defaults, while the
// timeout already holds its 10s default.
TEST(CommandLineTest, DefaultsWithoutOptions) {
  auto line = ParseCommandLine({"ping"});
  ASSERT_TRUE(line.ok());
  EXPECT_FALSE(line->options.host);
  EXPECT_FALSE(line->options.port);
  EXPECT_EQ(line->options.timeout, 10s);
  EXPECT_FALSE(line->options.json);
  EXPECT_FALSE(line->options.verbose);
  EXPECT_FALSE(line->help);
  EXPECT_EQ(line->words, Args{"ping"});
}

// One row per accepted argument list; an empty string or 0 stands for an optional that stays
// unset, since the checks below compare through value_or.
struct Accepted {
  Args args;
  std::string host;
  int port;
  std::string user;
  std::string password;
  std::string config_dir;
  std::chrono::nanoseconds timeout;
  bool json;
  bool verbose;
  bool help;
  Args words;
};

TEST(CommandLineTest, AcceptedCommandLines) {
  // Durations use unit suffixes that can be combined, so "1m30s" becomes 90s. A dashed word after
  // the command, such as "-1h" or "--serv", is passed on untouched, except for known global
  // options like --json.
  const std::vector<Accepted> cases = {
      {{"-H", "hub.local", "-p", "8883", "ping"},
       "hub.local",
       8883,
       "",
       "",
       "",
       10s,
       false,
       false,
       false,
       {"ping"}},
      {{"-u", "ops", "-P", "s3cret", "-c", "/etc/vlb", "versions"},
       "",
       0,
       "ops",
       "s3cret",
       "/etc/vlb",
       10s,
       false,
       false,
       false,
       {"versions"}},
      {{"--timeout", "1m30s", "--json", "-v", "app", "status", "bexmo"},
       "",
       0,
       "",
       "",
       "",
       90s,
       true,
       true,
       false,
       {"app", "status", "bexmo"}},
      // Options after the command are still global ones.
      {{"versions", "--json", "--timeout=500ms"},
       "",
       0,
       "",
       "",
       "",
       500ms,
       true,
       false,
       false,
       {"versions"}},
      {{"config", "--help"}, "", 0, "", "", "", 10s, false, false, true, {"config"}},
      // After the command, other dashed words belong to it: a negative duration, send's options.
      {{"config", "set", "max_try_time", "-1h"},
       "",
       0,
       "",
       "",
       "",
       10s,
       false,
       false,
       false,
       {"config", "set", "max_try_time", "-1h"}},
      {{"send", "cmd.x.y", "--serv", "other", "--val", "{}"},
       "",
       0,
       "",
       "",
       "",
       10s,
       false,
       false,
       false,
       {"send", "cmd.x.y", "--serv", "other", "--val", "{}"}},
      // "--" ends the options.
      {{"timezone", "--", "--json"},
       "",
       0,
       "",
       "",
       "",
       10s,
       false,
       false,
       false,
       {"timezone", "--json"}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto line = ParseCommandLine(c.args);
    // The parser's own message is printed so a wrongly refused row shows why.
    ASSERT_TRUE(line.ok()) << line.error().Message();
    EXPECT_EQ(line->options.host.value_or(""), c.host);
    EXPECT_EQ(line->options.port.value_or(0), c.port);
    EXPECT_EQ(line->options.user.value_or(""), c.user);
    EXPECT_EQ(line->options.password.value_or(""), c.password);
    // config_dir is a plain string, not an optional, so empty means it was not given.
    EXPECT_EQ(line->options.config_dir, c.config_dir);
    EXPECT_EQ(line->options.timeout, c.timeout);
    EXPECT_EQ(line->options.json, c.json);
    EXPECT_EQ(line->options.verbose, c.verbose);
    EXPECT_EQ(line->help, c.help);
    EXPECT_EQ(line->words, c.words);
  }
}

TEST(CommandLineTest, RefusedCommandLines) {
  // Ports must be whole numbers from 1 to 65535, with no trailing characters. A bare "0" timeout
  // passes the unit check and is then refused as not positive, while "10" is refused earlier for
  // lacking a unit. -H fails in two ways: with nothing after it, and with an empty value.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"-p", "0", "ping"}, "invalid port \"0\": expected a number from 1 to 65535"},
      {{"-p", "70000", "ping"}, "invalid port \"70000\": expected a number from 1 to 65535"},
      {{"-p", "18x", "ping"}, "invalid port \"18x\": expected a number from 1 to 65535"},
      {{"--timeout", "10", "ping"}, "invalid --timeout: time: missing unit in duration \"10\""},
      {{"--timeout", "soon", "ping"}, "invalid --timeout: time: invalid duration \"soon\""},
      {{"--timeout", "-5s", "ping"}, "invalid --timeout \"-5s\": it must be positive"},
      {{"--timeout", "0", "ping"}, "invalid --timeout \"0\": it must be positive"},
      {{"-H"}, "option -H needs a value"},
      {{"-H", "", "ping"}, "option -H needs a host name"},
      {{"--frobnicate", "ping"}, "unknown option --frobnicate"},
  };
  // Each refused list must fail with exactly the given text, not merely start with it.
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto line = ParseCommandLine(args);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().Message(), message);
  }
}

}  // namespace
}  // namespace vlbodvar::ctl
