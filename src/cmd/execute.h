#pragma once

#include <string>
#include <vector>

namespace vlbodvar::cmd {

// The whole life of the process: parse the command line, load the settings, configure logging,
// assemble and run the application. Returns the process exit status; fatal failures end the
// process from inside with status 1.
int Execute(const std::string& program_name, const std::vector<std::string>& arguments);

}  // namespace vlbodvar::cmd
