#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace vlbodvar::internal::installer {

// Installs a package from a signed package file in the maker's package storage: downloads the
// file named by the manifest `path` and its detached signature, and hands both to the system's
// signed install. `name` is the package's name, used in file names and messages.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual common::Error InstallSigned(const std::string& name, const std::string& path) = 0;
};

using InstallerPtr = std::shared_ptr<Installer>;

}  // namespace vlbodvar::internal::installer
