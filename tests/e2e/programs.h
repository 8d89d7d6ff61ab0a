#pragma once

#include <string>

namespace vlbodvar::testing {

// The programs under test, as built beside the test program.
std::string DaemonProgram();
std::string RegistrySimProgram();
std::string CtlProgram();
std::string SkyRelaySimProgram();

}  // namespace vlbodvar::testing
