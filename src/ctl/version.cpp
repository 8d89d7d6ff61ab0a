#include "ctl/version.h"

// Set for this file alone by the build, from the package's version.
#ifndef VLB_CTL_VERSION
#define VLB_CTL_VERSION "unknown"
#endif

namespace vlbodvar::ctl {

std::string Version() {
  return VLB_CTL_VERSION;
}

}  // namespace vlbodvar::ctl
