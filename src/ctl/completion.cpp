/*
 * Offers shell completion candidates by replaying the words before the cursor: option values are
 * skipped, and the remaining bare words form the command and its arguments. The word being
 * completed picks a table: options when it begins with "-", command names when no command is given
 * yet, and otherwise the words that command takes at that position. The chosen table is then
 * filtered by prefix.
 */
#include "ctl/completion.h"

#include <algorithm>

#include "ctl/commands.h"

namespace vlbodvar::ctl {
namespace {

// Must list the same names that ParseCommandLine treats as taking a value, or an option's value
// would be counted as a command word.
const std::vector<std::string> kOptionsWithValue = {"-H", "--host",   "-p",       "--port",
                                                    "-u", "--user",   "-P",       "--password",
                                                    "-c", "--config", "--timeout"};
// Only the long forms are offered, though the short forms of options with a value are still
// recognised above.
const std::vector<std::string> kCompletedOptions = {"--host",   "--port",    "--user", "--password",
                                                    "--config", "--timeout", "--json", "--pretty",
                                                    "--wait",   "--verbose", "--help", "--version"};
const std::vector<std::string> kSendOptions = {"--serv", "--topic", "--val-t", "--val"};
const std::vector<std::string> kStrategies = {"beta", "latest", "recommended", "critical"};
// What the daemon says most often, for `watch`.
const std::vector<std::string> kWatchedTypes = {
    "evt.state.report", kUpdateReportType,         kUpdateProgressType, kVersionReportType,
    kAppReportType,     "evt.notification.report", kErrorReportType};

bool Contains(const std::vector<std::string>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Most commands offer words only for their first argument; config goes deeper, offering the
// setting names after get or set and the strategies only as the value of auto_update_strategy.
std::vector<std::string> ArgumentWords(const std::string& command,
                                       const std::vector<std::string>& args) {
  if (command == "help" && args.empty()) {
    std::vector<std::string> names = CommandNames();
    // help offers every other command as its argument, but not itself.
    names.erase(std::remove(names.begin(), names.end(), "help"), names.end());
    return names;
  }
  if (command == "app" && args.empty()) return AppOperations();
  if (command == "log-level" && args.empty()) return LogLevels();
  if (command == "watch" && args.empty()) return kWatchedTypes;
  if (command == "config") {
    if (args.empty()) return ConfigActions();
    if (args.size() == 1 && (args[0] == "get" || args[0] == "set")) {
      std::vector<std::string> names;
      for (const SettingInfo& setting : Settings()) names.push_back(setting.name);
      return names;
    }
    if (args.size() == 2 && args[0] == "set" && args[1] == "auto_update_strategy") {
      return kStrategies;
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> CompletionCandidates(const std::vector<std::string>& before,
                                              const std::string& current) {
  std::vector<std::string> positional;
  // Unlike the parser, "--" is only skipped here, so the words after it are still scanned for
  // options.
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string& word = before[i];
    if (word == "--") continue;
    if (Contains(kOptionsWithValue, word)) {
      // The value is the shell's to complete (a directory, a port): nothing to offer here.
      if (i + 1 == before.size()) return {};
      ++i;
      continue;
    }
    // Any other word that begins with "-" is a flag and is ignored.
    if (!word.empty() && word[0] == '-') continue;
    positional.push_back(word);
  }

  std::vector<std::string> words;
  const bool option = !current.empty() && current[0] == '-';
  if (option) {
    words = kCompletedOptions;
    if (!positional.empty() && positional[0] == "send") {
      words.insert(words.begin(), kSendOptions.begin(), kSendOptions.end());
    }
  } else if (positional.empty()) {
    words = CommandNames();
  } else {
    const std::vector<std::string> args(positional.begin() + 1, positional.end());
    // For before {"-H", "host", "app"} and current "st", positional is {"app"}, args is empty, and
    // the result is "status", "start" and "stop".
    words = ArgumentWords(positional[0], args);
  }
  std::vector<std::string> candidates;
  for (const std::string& word : words) {
    // rfind at position 0 is a prefix test, so an empty current matches every word.
    if (word.rfind(current, 0) == 0) candidates.push_back(word);
  }
  return candidates;
}

}  // namespace vlbodvar::ctl
