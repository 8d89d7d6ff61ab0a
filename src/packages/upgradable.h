#pragma once

#include <map>
#include <string>

#include "common/result.h"
#include "packages/package_tools.h"

namespace vlbodvar::packages {

// Asks apt which installed packages have a newer version: name -> that version. Fails with the
// run error when apt fails.
common::Result<std::map<std::string, std::string>> GetUpgradablePackages(PackageTools& tools);

}  // namespace vlbodvar::packages
