#include "internal/system/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "command/deadlines.h"
#include "common/files.h"
#include "dpkg/packages.h"
#include "internal/system/exec.h"
#include "log/logger.h"
#include "utils/version/version.h"

namespace vlbodvar::internal::system {
namespace {

constexpr const char* kSudo = "sudo";
constexpr const char* kAptGet = "/usr/bin/apt-get";
// Installs and purges go through root wrappers that take apt-get's and dpkg's arguments but
// only exact, existing package names: never a pattern, a removal ("name-"), a downgrade of
// another maker's package, or a package the system cannot do without.
constexpr const char* kAptGetInstall = "/usr/share/veltro/vlbodvar/vl-apt-get";
constexpr const char* kDpkgPurge = "/usr/share/veltro/vlbodvar/vl-dpkg";
constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";
constexpr const char* kSelfUpgradeScript = "/usr/share/veltro/vlbodvar/self-upgrade";
// Found by sudo on its own search path.
constexpr const char* kInstallSigned = "vl-installsigned";

// A version that is empty or parses as a Debian version; anything else never reaches a tool.
common::Error CheckVersion(const std::string& version) {
  if (version.empty()) return {};
  if (auto parsed = utils::version::Parse(version); !parsed) {
    return common::Wrapf(parsed.error(), "invalid version {}", common::QuoteName(version));
  }
  return {};
}

// Opens the self-upgrade log for a fresh run: created 0644 when missing and truncated, so an
// older, longer log leaves no tail behind the new one. The install writes into it directly.
common::Result<int> OpenUpdateLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::OsError("open", path, errno);
  return fd;
}

class PackageSystem final : public System {
 public:
  PackageSystem(packages::PackageTools& tools, SystemOptions options)
      : tools_(tools), options_(std::move(options)) {
    if (!options_.exit_process) {
      options_.exit_process = [] {
        std::fflush(nullptr);
        ::_exit(0);
      };
    }
  }

  common::Result<std::map<std::string, InstalledPackage>> GetInstalledPackages() override {
    auto records = dpkg::ReadPackagesFromFile(options_.status_file);
    if (!records) return records.error();
    std::map<std::string, InstalledPackage> installed;
    for (const dpkg::Package& p : *records) {
      installed[p.Package] =
          InstalledPackage{p.Version, p.Status, p.Homepage, p.Maintainer, p.Description};
    }
    return installed;
  }

  common::Error InstallPackage(const common::PackageName& name, const std::string& version,
                               bool allow_downgrade, std::stop_token stop) override {
    const std::string target = version.empty() ? name.str() : name.str() + "=" + version;
    if (common::Error e = CheckVersion(version)) {
      return common::Wrapf(e, "system: install '{}'", common::QuoteName(target));
    }
    std::vector<std::string> args{"-n", kAptGetInstall, "-qy", "install", target};
    if (allow_downgrade) args.emplace_back("--allow-downgrades");
    command::Output result = Exec(tools_, kSudo, args, std::move(stop));
    if (result.error) return common::Wrapf(result.error, "system: install '{}'", target);
    log::Info(fmt::format("system: installed '{}': {}", target, result.output));
    return {};
  }

  // The name lookup and the install it decides hold the package tools together.
  common::Error InstallSigned(const std::string& package_path, const std::string& signature_path,
                              std::stop_token stop) override {
    const std::vector<std::string> args{"-n", kInstallSigned, package_path, signature_path};
    bool ran = false;
    common::Error err =
        tools_.Hold(kInstallSigned, command::DefaultDeadline(kSudo, args), stop, [&] {
          ran = true;
          return InstallSignedHeld(package_path, signature_path, stop);
        });
    if (err && !ran) {
      return common::Wrapf(err, "system: install signed [package;'{}', signature;'{}']",
                           package_path, signature_path);
    }
    return err;
  }

  common::Error SelfUpgrade(const std::string& version) override {
    if (common::Error e = CheckVersion(version)) {
      return common::Wrapf(e, "system: self upgrade");
    }
    std::vector<std::string> args{"-n", kSelfUpgradeScript};
    if (!version.empty()) args.push_back("-v=" + version);
    // The upgrade restarts this daemon's service while the script may still write.
    command::Output result = ExecThroughFile(tools_, kSudo, args);
    if (result.error) return common::Wrapf(result.error, "system: self upgrade");
    log::Info(fmt::format("system: self upgrade: '{}', restarting", result.output));
    options_.exit_process();
    return {};
  }

  common::Error UninstallPackage(const common::PackageName& name, std::stop_token stop) override {
    command::Output result =
        Exec(tools_, kSudo, {"-n", kDpkgPurge, "-P", name.str()}, std::move(stop));
    if (result.error) return common::Wrapf(result.error, "system: uninstall '{}'", name.str());
    log::Info(fmt::format("system: uninstalled '{}': {}", name.str(), result.output));
    return {};
  }

  common::Error UpdateArchive(std::stop_token stop) override {
    command::Output result = Exec(tools_, kSudo, {"-n", kAptGet, "update"}, std::move(stop));
    if (result.error) return common::Wrapf(result.error, "system: update archive");
    log::Trace(fmt::format("system: updated archive: {}", result.output));
    return {};
  }

 private:
  common::Error InstallSignedHeld(const std::string& package_path,
                                  const std::string& signature_path, std::stop_token stop) {
    command::Output info = Exec(tools_, kDpkgDeb, {"-f", package_path, "Package"}, stop);
    std::string name;
    if (info.error) {
      log::Error("failed to load self package info", {{"error", info.error}});
    } else {
      name = info.output;
    }
    const std::vector<std::string> args{"-n", kInstallSigned, package_path, signature_path};
    std::string output;
    if (name == kSelfPackage) {
      log::Debug("system: vl-installsigned self upgrade");
      auto update_log = OpenUpdateLog(options_.update_log_file);
      int log_fd = update_log ? *update_log : -1;
      if (!update_log) {
        log::Error("system: failed to open self upgrade log file", {{"error", update_log.error()}});
        log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      }
      // The install replaces this very program and restarts its service half-way: the script
      // writes into the log itself, so its output survives this process and no write of it
      // can fail for want of a reader. Its outcome is not ours to look at.
      if (log_fd >= 0) {
        (void)RunToFile(tools_, log_fd, kSudo, args);
        ::close(log_fd);
      }
      output = "self package";
    } else {
      log::Debug(fmt::format("system: vl-installsigned upgrade '{}'", name));
      // The script goes on in a scope of its own should this daemon stop meanwhile.
      command::Output result = ExecThroughFile(tools_, kSudo, args, std::move(stop));
      if (result.error) {
        return common::Wrapf(result.error, "system: install signed [package;'{}', signature;'{}']",
                             package_path, signature_path);
      }
      output = result.output;
    }
    log::Info(fmt::format("system: installed signed [package;'{}', signature;'{}']: {}",
                          package_path, signature_path, output));
    return {};
  }

  packages::PackageTools& tools_;
  SystemOptions options_;
};

}  // namespace

bool MaintainedByVeltro(const InstalledPackage& package) {
  auto has = [](const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
  };
  return has(package.Homepage, "veltro") || has(package.Maintainer, "veltro") ||
         has(package.Description, "veltro") || has(package.Description, "brondex");
}

std::unique_ptr<System> NewSystem(packages::PackageTools& tools, SystemOptions options) {
  return std::make_unique<PackageSystem>(tools, std::move(options));
}

}  // namespace vlbodvar::internal::system
