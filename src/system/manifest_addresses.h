#pragma once

#include <string>

#include "common/result.h"

namespace vlbodvar::system {

// Where a package and its detached signature are downloaded from.
struct Addresses {
  std::string package;
  std::string signature;
};

// The addresses of the package a manifest names by `path`: used unchanged when it begins with
// the app-store repository prefix, else the package storage's base address, "/" and the path
// without one leading "/". The signature's address is the package's followed by ".sig". Both
// settings must be HTTPS addresses; the error names the one that is not. Fails, too, when libcurl
// cannot be loaded.
common::Result<Addresses> MakeAddresses(const std::string& path, const std::string& storage_base,
                                        const std::string& app_store_prefix);

}  // namespace vlbodvar::system
