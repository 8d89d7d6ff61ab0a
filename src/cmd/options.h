#pragma once

#include <string>
#include <vector>

namespace vlbodvar::cmd {

// The parsed command line.
struct Options {
  std::string configuration_directory;  // -c; empty when not given
};

// What parsing asks the process to do.
enum class ParseOutcome { kRun, kHelp, kMalformed };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kRun;
  Options options;
  std::string message;  // what to print on standard error before the usage text
};

// Parses the arguments after the program name with single-dash option syntax: "-c dir",
// "-c=dir", "--c dir"; "--" ends the options and the first non-option argument stops parsing.
// "-h" and "-help" ask for the usage text.
ParseResult ParseCommandLine(const std::vector<std::string>& arguments);

// The usage text printed for -h and for a malformed command line.
std::string UsageText(const std::string& program_name);

// The -c value, or "./" when it is empty.
std::string ConfigurationDirectory(const Options& options);

// The process's current working directory, or "./" when it cannot be determined.
std::string GetWorkingDirectory();

}  // namespace vlbodvar::cmd
