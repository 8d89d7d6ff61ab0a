/*
 * Turns the argument list into a ParseResult, builds the usage text, and falls back to "./" for
 * both the configuration directory and the working directory. Parsing walks the arguments once and
 * returns early on a help request or on the first error, so callers must check the outcome before
 * they use the options.
 */
#include "cmd/options.h"

#include <unistd.h>

#include <climits>

namespace vlbodvar::cmd {

ParseResult ParseCommandLine(const std::vector<std::string>& arguments) {
  ParseResult result;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" counts as a non-option and stops parsing.
    if (argument.size() < 2 || argument[0] != '-') break;  // first non-option argument
    size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) break;  // "--" ends the options
    }
    std::string name = argument.substr(dashes);
    // Rejects forms such as "---c" or "-=x"; "-c=" passes with an empty value, which
    // ConfigurationDirectory later turns into "./".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.outcome = ParseOutcome::kMalformed;
      result.message = "bad flag syntax: " + argument;
      return result;
    }
    bool has_value = false;
    std::string value;
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    if (name == "c") {
      if (!has_value) {
        if (i + 1 >= arguments.size()) {
          result.outcome = ParseOutcome::kMalformed;
          result.message = "flag needs an argument: -c";
          return result;
        }
        // The next argument is always taken as the value, even when it starts with a dash, so "-c
        // -h" sets the directory to "-h".
        value = arguments[++i];
      }
      result.options.configuration_directory = value;
    } else if (name == "h" || name == "help") {
      result.outcome = ParseOutcome::kHelp;
      return result;
    } else {
      result.outcome = ParseOutcome::kMalformed;
      result.message = "flag provided but not defined: -" + name;
      return result;
    }
  }
  return result;
}

std::string UsageText(const std::string& program_name) {
  return "Usage of " + program_name + ":\n  -c string\n    \tConfiguration directory.\n";
}

std::string ConfigurationDirectory(const Options& options) {
  return options.configuration_directory.empty() ? "./" : options.configuration_directory;
}

std::string GetWorkingDirectory() {
  char buffer[PATH_MAX];
  // When the path does not fit in PATH_MAX bytes, or getcwd fails for another reason, the fallback
  // is "./".
  if (getcwd(buffer, sizeof buffer) == nullptr) return "./";
  return buffer;
}

}  // namespace vlbodvar::cmd
