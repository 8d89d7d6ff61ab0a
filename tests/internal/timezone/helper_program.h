#pragma once

#include <string>

namespace vlbodvar::internal::timezone {

// The site service helper program of this build (vlbodvar-skadi).
std::string SkadiHelperProgram();

}  // namespace vlbodvar::internal::timezone
