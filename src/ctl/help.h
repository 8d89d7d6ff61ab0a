#pragma once

// vlbctl's usage texts: the overview for `vlbctl --help` and one page per command, each with
// examples. The manual page in doc/ says the same at more length.

#include <string>
#include <vector>

namespace vlbodvar::ctl {

struct CommandHelp {
  std::string name;
  std::string synopsis;  // the arguments after the name
  std::string summary;   // one line
  std::string details;   // what it sends and prints
  std::vector<std::string> examples;
};

const std::vector<CommandHelp>& CommandHelps();
// The help of the command `name`, or nullptr.
const CommandHelp* FindCommandHelp(const std::string& name);

// `vlbctl --help`.
std::string MainHelp();
// `vlbctl COMMAND --help`.
std::string CommandHelpText(const CommandHelp& help);
// The short form printed with a command-line error: the synopsis of `command` when known,
// otherwise the general one.
std::string UsageLine(const std::string& command);

}  // namespace vlbodvar::ctl
