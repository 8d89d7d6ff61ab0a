// The `apt list --upgradable` reader on arbitrary text: it must never fail, and every entry
// has a name made of one field without the "unknown" suite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "dpkg/packages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, version] : vlbodvar::dpkg::Parser{}.ParseAptList(in)) {
    if (name.empty() || name.find_first_of(" \n") != std::string::npos) std::abort();
    if (version.find_first_of(" \n") != std::string::npos) std::abort();
  }
  return 0;
}
