/*
 * Runs "apt list --upgradable" through the shared PackageTools, so it waits its turn, then parses
 * apt's text.
 */
#include "packages/upgradable.h"

#include <sstream>

#include "dpkg/packages.h"

namespace vlbodvar::packages {

common::Result<std::map<std::string, std::string>> GetUpgradablePackages(PackageTools& tools) {
  command::Output out = tools.Run("/usr/bin/apt", {"list", "--upgradable"});
  if (out.error) return out.error;
  std::istringstream text(out.output);
  return dpkg::Parser{}.ParseAptList(text);
}

}  // namespace vlbodvar::packages
