#pragma once

#include <string>

namespace vlbodvar::ctl {

// The version of the package vlbctl was built for ("1.0.0").
std::string Version();

}  // namespace vlbodvar::ctl
