/*
 * Tests ParseCommandLine for the -c configuration directory in all its spellings, for help
 * requests, and for malformed lines with their messages. It also checks that an empty directory
 * falls back to "./".
 */
#include "cmd/options.h"

#include <gtest/gtest.h>

namespace vlbodvar::cmd {
namespace {

TEST(CommandLine, ParsesTheConfigurationDirectoryInEveryForm) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"-c", "/etc/vl"}, "/etc/vl"},
      {{"-c=/etc/vl"}, "/etc/vl"},
      {{"--c", "/etc/vl"}, "/etc/vl"},
      {{"-c="}, ""},
      {{"-c", "a", "-c", "b"}, "b"},
      {{"-c", "-x"}, "-x"},        // a value may start with a dash
      {{"extra", "-c", "x"}, ""},  // parsing stops at the first non-option
      {{"--", "-c", "x"}, ""},
  };
  // Every case here is a run: a repeated -c keeps the last value, and arguments after a non-option
  // or "--" are never read.
  for (const auto& [arguments, directory] : cases) {
    const ParseResult r = ParseCommandLine(arguments);
    EXPECT_EQ(r.outcome, ParseOutcome::kRun);
    EXPECT_EQ(r.options.configuration_directory, directory);
  }
  EXPECT_EQ(ConfigurationDirectory(Options{}), "./");
}

TEST(CommandLine, ReportsHelpAndMalformedLines) {
  const std::tuple<std::vector<std::string>, ParseOutcome, std::string> cases[] = {
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"-help"}, ParseOutcome::kHelp, ""},
      {{"-x"}, ParseOutcome::kMalformed, "flag provided but not defined: -x"},
      {{"-c"}, ParseOutcome::kMalformed, "flag needs an argument: -c"},
      {{"---c"}, ParseOutcome::kMalformed, "bad flag syntax: ---c"},
      {{"-=a"}, ParseOutcome::kMalformed, "bad flag syntax: -=a"},
  };
  // Each malformed case carries the exact message reported; help reports an empty message.
  for (const auto& [arguments, outcome, message] : cases) {
    const ParseResult r = ParseCommandLine(arguments);
    EXPECT_EQ(r.outcome, outcome) << arguments.front();
    EXPECT_EQ(r.message, message);
  }
  EXPECT_NE(UsageText("vlbodvar").find("Configuration directory."), std::string::npos);
}

}  // namespace
}  // namespace vlbodvar::cmd
