// The manifest reader on arbitrary text, as a manifest report from the bus carries it: it must
// never crash, and every package it keeps has a Debian package name and Debian versions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/package_name.h"
#include "internal/registry/manifest.h"
#include "log/logger.h"
#include "utils/version/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vlbodvar::log::SetLevel(vlbodvar::log::Level::kPanic);
    return true;
  }();
  (void)quiet;
  using namespace vlbodvar;
  auto manifest = internal::registry::ParseManifest(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  for (const auto& package : manifest->Packages) {
    if (!common::PackageName::Parse(package.Name)) std::abort();
    const auto& u = package.Updates;
    for (const std::string* version : {&u.Critical, &u.Recommended, &u.Latest, &u.Beta}) {
      if (!version->empty() && !utils::version::Parse(*version)) std::abort();
    }
    // The stored form reads back as the same package.
    internal::registry::Manifest round;
    internal::registry::Manifest one{{package}};
    if (internal::registry::FromJson(internal::registry::ToJson(one), round) || !(round == one)) {
      std::abort();
    }
  }
  return 0;
}
