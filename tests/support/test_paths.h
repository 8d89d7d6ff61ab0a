#pragma once

#include <string>

namespace vlbodvar::testing {

// Where the checkout and the build live. Kept out of the headers and compiled in one file, so
// that the test objects do not depend on the checkout's location and stay shared between
// checkouts in the compiler cache.
std::string SourceDir();
std::string BinaryDir();

}  // namespace vlbodvar::testing
