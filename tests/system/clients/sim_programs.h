#pragma once

#include <string>

namespace vlbodvar::testing {

// The modem app simulators, as built beside the test program.
std::string RedLynxSimProgram();
std::string RoutixSimProgram();

}  // namespace vlbodvar::testing
