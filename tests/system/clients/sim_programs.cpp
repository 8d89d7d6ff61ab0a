/*
 * Returns the simulator program paths given as compile-time definitions.
 */
#include "system/clients/sim_programs.h"

namespace vlbodvar::testing {

std::string RedLynxSimProgram() {
  return VLB_SIM_RED_LYNX;
}
std::string RoutixSimProgram() {
  return VLB_SIM_ROUTIX;
}

}  // namespace vlbodvar::testing
