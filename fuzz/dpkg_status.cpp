// The status-file reader on arbitrary text: it must never fail, and every text field it keeps
// comes out trimmed and on one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "dpkg/packages.h"

namespace {

void CheckTrimmed(const std::string& value) {
  if (value.empty()) return;
  if (value.front() == ' ' || value.back() == ' ' || value.find('\n') != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& p : vlbodvar::dpkg::Parser{}.Parse(in)) {
    for (const std::string* field :
         {&p.Package, &p.Status, &p.Priority, &p.Architecture, &p.MultiArch, &p.Maintainer,
          &p.Version, &p.Section, &p.Depends, &p.PreDepends, &p.Description, &p.Source,
          &p.Homepage}) {
      CheckTrimmed(*field);
    }
    if (!p.AvailableVersion.empty()) std::abort();
  }
  return 0;
}
