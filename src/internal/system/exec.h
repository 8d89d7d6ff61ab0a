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
// A request of `stop` ends the wait for the turn, or gives a running program
// command::StopAllowance() more, then ends it.
command::Output Exec(packages::PackageTools& tools, const std::string& program,
                     const std::vector<std::string>& arguments, std::stop_token stop = {});

// Runs the program, writes its combined output to `writer` and returns the run error, if any.
common::Error Run(packages::PackageTools& tools, std::ostream& writer, const std::string& program,
                  const std::vector<std::string>& arguments);

}  // namespace vlbodvar::internal::system
