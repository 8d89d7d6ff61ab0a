#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace vlbodvar::internal::installer {

// Installs a package from a signed package file in the maker's package storage: downloads the
// file named by the manifest `path` and its detached signature, and hands both to the system's
// signed install. `name` is the package's name, used in file names and messages. A request of
// `stop` ends a download at once and gives a running install command::StopAllowance() more.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual common::Error InstallSigned(const std::string& name, const std::string& path,
                                      std::stop_token stop = {}) = 0;
};

using InstallerPtr = std::shared_ptr<Installer>;

}  // namespace vlbodvar::internal::installer
