#pragma once

// The package-system operations of the updater: the Debian package tools and the maker's
// installer scripts run as root through "sudo -n", each in its turn with every other run of the
// package tools in the program (see packages::PackageTools), and the package database.

#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "command/executor.h"
#include "common/error.h"
#include "common/package_name.h"
#include "common/result.h"
#include "packages/package_tools.h"

namespace vlbodvar::internal::system {

inline constexpr const char* kSelfPackage = "vlbodvar";

// One installed package as the package database describes it.
struct InstalledPackage {
  std::string Version;
  std::string Status;
  std::string Homepage;
  std::string Maintainer;
  std::string Description;

  bool operator==(const InstalledPackage&) const = default;
};

// True for the maker's packages: "veltro" in the homepage, maintainer or description, or
// "brondex" in the description.
bool MaintainedByVeltro(const InstalledPackage& package);

class System {
 public:
  virtual ~System() = default;
  // Installed packages by name, from the package database. Takes no lock.
  virtual common::Result<std::map<std::string, InstalledPackage>> GetInstalledPackages() = 0;
  // apt-get install of `name`, or of `name=version` when a version is given. A version that is
  // not a Debian version is refused before anything runs. Here and below, a request of `stop`
  // gives the running tool a short while more and then ends it (see command::StopAllowance).
  virtual common::Error InstallPackage(const common::PackageName& name, const std::string& version,
                                       bool allow_downgrade, std::stop_token stop = {}) = 0;
  // Installs a signed package file. The program's own package is installed with the script's
  // output going to the update log file, and reports success whatever the script does: it
  // replaces the running program, so a stop does not end that run.
  virtual common::Error InstallSigned(const std::string& package_path,
                                      const std::string& signature_path,
                                      std::stop_token stop = {}) = 0;
  // Runs the self-upgrade script; on success the process ends with status 0.
  virtual common::Error SelfUpgrade(const std::string& version) = 0;
  // dpkg -P of the package.
  virtual common::Error UninstallPackage(const common::PackageName& name,
                                         std::stop_token stop = {}) = 0;
  // apt-get update.
  virtual common::Error UpdateArchive(std::stop_token stop = {}) = 0;
};

struct SystemOptions {
  std::string status_file = "/var/lib/dpkg/status";
  std::string update_log_file = "/var/log/veltro/vlbodvar/update.log";
  // Ends the process after a successful self upgrade.
  std::function<void()> exit_process;
};

// The operations over `tools`, which must outlive the result.
std::unique_ptr<System> NewSystem(packages::PackageTools& tools, SystemOptions options = {});

}  // namespace vlbodvar::internal::system
