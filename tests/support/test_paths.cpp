/*
 * Returns the checkout and build directories given as compile-time definitions.
 */
#include "support/test_paths.h"

namespace vlbodvar::testing {

std::string SourceDir() {
  return VLB_SOURCE_DIR;
}
std::string BinaryDir() {
  return VLB_BINARY_DIR;
}

}  // namespace vlbodvar::testing
