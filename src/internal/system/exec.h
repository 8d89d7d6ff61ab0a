#pragma once

// Thin layers over the package tools for the package-system operations: the program runs with
// an argument list, never through a shell, and waits for its turn with the other package tools.

#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "command/executor.h"
#include "common/error.h"
#include "packages/package_tools.h"

namespace vlbodvar::internal::system {

// Runs the program and returns its combined output with surrounding white space removed. On
// failure the error reads "<output>: <run error>" and the trimmed output is returned as well.
// A request of `stop` gives the program command::StopAllowance() more, then ends it.
command::Output Exec(packages::PackageTools& tools, const std::string& program,
                     const std::vector<std::string>& arguments, std::stop_token stop = {});

// Runs the program, writes its combined output to `writer` and returns the run error, if any.
common::Error Run(packages::PackageTools& tools, std::ostream& writer, const std::string& program,
                  const std::vector<std::string>& arguments);

// Runs the program with the open file `fd` as its standard output and standard error, so its
// output is on disk as it is written, and returns the run error, if any. No pipe ties the
// program to this process: it can outlive it (a package install that restarts this daemon).
common::Error RunToFile(packages::PackageTools& tools, int fd, const std::string& program,
                        const std::vector<std::string>& arguments);

// Exec for a program that may outlive this process: its output is gathered in an unnamed
// temporary file instead of a pipe, and read back once it has ended.
command::Output ExecThroughFile(packages::PackageTools& tools, const std::string& program,
                                const std::vector<std::string>& arguments,
                                std::stop_token stop = {});

}  // namespace vlbodvar::internal::system
