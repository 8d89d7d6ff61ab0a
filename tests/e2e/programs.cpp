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

}  // namespace vlbodvar::testing
