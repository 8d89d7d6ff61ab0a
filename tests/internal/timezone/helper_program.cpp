/*
 * Returns the helper program the build passes in as VLB_SKADI_HELPER.
 */
#include "helper_program.h"

namespace vlbodvar::internal::timezone {

std::string SkadiHelperProgram() {
  return VLB_SKADI_HELPER;
}

}  // namespace vlbodvar::internal::timezone
