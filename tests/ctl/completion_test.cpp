/*
 * Checks shell completion and its agreement with the help, typo suggestions, and the pattern
 * matching used by watch. CompletionCandidates gets the words already typed and the word being
 * typed, and answers from the same tables that BuildRequest and the help use. ClosestWord and
 * DidYouMean supply the hints seen in parse errors. TypeMatches filters message types for watch.
 */
#include "ctl/completion.h"

#include <gtest/gtest.h>

#include "ctl/commands.h"
#include "ctl/help.h"
#include "ctl/suggest.h"
#include "ctl/watch.h"

namespace vlbodvar::ctl {
namespace {

using Words = std::vector<std::string>;

// Global options and their values, such as "-p 1883", are skipped before the command is looked up.
// After -c, or after a command that takes free text like timezone, nothing is offered. Candidates
// keep table order rather than sorted order, so "software-update" comes before "send". Log levels
// complete in lower case.
TEST(CompletionTest, CandidatesFollowTheCommandTables) {
  struct Case {
    Words before;
    std::string current;
    Words candidates;
  };
  const std::vector<Case> cases = {
      {{}, "s", {"software-update", "send"}},
      {{"-p", "1883"}, "ver", {"versions"}},
      {{"--json"}, "--j", {"--json"}},
      {{}, "--ti", {"--timeout"}},
      {{"app"}, "re", {"restart"}},
      {{"app"}, "", AppOperations()},
      {{"app", "restart"}, "", {}},
      {{"config"}, "", {"list", "get", "set"}},
      {{"config", "get"}, "task", {"task_check_interval"}},
      {{"config", "set", "auto_update_strategy"},
       "",
       {"beta", "latest", "recommended", "critical"}},
      {{"log-level"}, "d", {"debug"}},
      {{"help"}, "wa", {"watch"}},
      {{"watch"}, "evt.gateway.software_update_p", {"evt.gateway.software_update_progress"}},
      {{"send", "cmd.x.y"}, "--va", {"--val-t", "--val"}},
      {{"-c"}, "", {}},
      {{"timezone"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before) + " " + c.current);
    EXPECT_EQ(CompletionCandidates(c.before, c.current), c.candidates);
  }
}

// The commands the completion offers are the ones the help explains, and every one is known to
// the parser (or answered by vlbctl itself).
TEST(CompletionTest, EveryCommandOfTheHelpIsCompleted) {
  // No words and an empty prefix yield every top-level command.
  const Words offered = CompletionCandidates({}, "");
  for (const CommandHelp& help : CommandHelps()) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), help.name), offered.end()) << help.name;
  }
  for (const std::string& name : offered) {
    // "help" is the one offered name that has no CommandHelp entry of its own.
    EXPECT_TRUE(name == "help" || FindCommandHelp(name) != nullptr) << name;
  }
}

// ClosestWord returns an empty string when it has no answer: for a word too short to judge, for
// one far from every known word, and for empty input.
TEST(SuggestTest, ClosestWordForTyposOnly) {
  const Words known = {"versions", "send", "software-update", "status", "start", "stop"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"verions", "versions"},      // a letter missing
      {"versoins", "versions"},     // two letters swapped
      {"sned", "send"},             // swapped, short word
      {"stat", "start"},            // the nearest of several
      {"soft", "software-update"},  // the only word it begins
      {"st", ""},                   // too short to say
      {"reboot", ""},               // nothing near
      {"", ""},
  };
  for (const auto& [word, closest] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ClosestWord(word, known), closest);
  }
  // The hint starts with a space so it can be appended straight to an error message; with no close
  // word it is empty.
  EXPECT_EQ(DidYouMean("sned", known), " (did you mean \"send\"?)");
  EXPECT_EQ(DidYouMean("xyzzy", known), "");
}

// A pattern without wildcards matches as a prefix, "*" and "?" work as in shell globs, and an
// empty pattern matches every type.
TEST(WatchTest, TypePatternsWorkAsInTheShellOrAsPrefixes) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"*", "evt.state.report", true},
      {"evt.gateway", "evt.gateway.software_update_progress", true},
      {"evt.gateway", "evt.app.version_report", false},
      {"evt.*_report", "evt.app.version_report", true},
      {"evt.*_report", "evt.gateway.software_update_progress", false},
      {"evt.state.repor?", "evt.state.report", true},
      {"", "anything", true},
  };
  for (const auto& [pattern, type, matches] : cases) {
    SCOPED_TRACE(pattern + " " + type);
    EXPECT_EQ(TypeMatches(pattern, type), matches);
  }
}

}  // namespace
}  // namespace vlbodvar::ctl
