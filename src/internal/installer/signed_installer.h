#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/config/service.h"
#include "internal/installer/installer.h"
#include "internal/system/system.h"

namespace vlbodvar::internal::installer {

inline constexpr int64_t kPackageLimit = 104857600;  // 100 MiB
inline constexpr int64_t kSignatureLimit = 4096576;  // as the package storage has always used

struct InstallerOptions {
  // Directory of the downloaded files; the system's temporary directory when empty.
  std::string temp_dir;
  // Trusted CA certificates instead of the system's (for a private package storage or tests).
  std::string ca_bundle;
};

// Downloads the package a manifest names and its detached signature from the maker's package
// storage (addresses and time limits from the settings) and installs them with the system's
// signed install. Both downloaded files are removed again on every way out. `system` and
// `settings` must outlive the result.
InstallerPtr NewInstaller(system::System& system, config::Service& settings,
                          InstallerOptions options = {});

}  // namespace vlbodvar::internal::installer
