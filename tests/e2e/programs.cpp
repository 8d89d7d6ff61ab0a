#include "programs.h"

namespace vlbodvar::testing {

std::string DaemonProgram() {
  return VLB_DAEMON;
}
std::string RegistrySimProgram() {
  return VLB_REGISTRY_SIM;
}
std::string CtlProgram() {
  return VLB_CTL;
}
std::string SkyRelaySimProgram() {
  return VLB_SKYRELAY_SIM;
}

}  // namespace vlbodvar::testing
