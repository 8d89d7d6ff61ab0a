#pragma once

// The global part of vlbctl's command line: broker, timeout and output options, then the
// command words. Options may stand before or after the command; after the command, words that
// begin with "-" but are no global option belong to the command (a negative duration, the
// options of "send"). "--" ends the options.

#include <optional>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/result.h"

namespace vlbodvar::ctl {

struct GlobalOptions {
  std::optional<std::string> host;      // -H; default 127.0.0.1, or the settings file's broker
  std::optional<int> port;              // -p; default 1883, or the settings file's broker
  std::optional<std::string> user;      // -u
  std::optional<std::string> password;  // -P
  std::string config_dir;               // -c: directory of the daemon's config.json
  common::Duration timeout = std::chrono::seconds(10);  // --timeout
  bool json = false;                                    // --json
  bool verbose = false;                                 // -v
  bool pretty = false;  // --pretty: answers shown as JSON are indented
  bool wait = false;    // --wait: a locked operation waits for its turn instead of being skipped
};

struct CommandLine {
  GlobalOptions options;
  std::vector<std::string> words;  // the command and its arguments
  bool help = false;               // -h or --help anywhere
  bool version = false;            // --version anywhere
};

// `args` without the program name. Fails with a text for the user on a malformed command line.
common::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

}  // namespace vlbodvar::ctl
