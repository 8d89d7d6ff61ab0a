#pragma once

// Installing a package the maker signed, from the two places the maker publishes packages (the
// app store's repository and the package storage). Two requests lead there, with one address
// policy each:
//  - a command names both addresses: they are checked against the two places, and both files
//    are downloaded with hard size limits to fixed paths in the program's cache directory;
//  - the updater names the package by its manifest path: the package storage's address (or the
//    app store's, for a path under its prefix) is put in front of it, and both files are
//    downloaded to fresh temporary files.
// Either way the files go to the package system's signed install (which verifies and installs)
// and are removed again whatever happened.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "http/download.h"
#include "internal/config/service.h"
#include "internal/installer/installer.h"
#include "internal/system/system.h"

namespace vlbodvar::system {

inline constexpr const char* kSignedPackagePath = "/var/cache/veltro/vlbodvar/package.deb";
inline constexpr const char* kSignedSignaturePath = "/var/cache/veltro/vlbodvar/package.deb.sig";
inline constexpr int64_t kSignedPackageLimit = 104857600;  // 100 MiB
inline constexpr int64_t kSignedSignatureLimit = 1048576;  // 1 MiB

inline constexpr const char* kSignedPackageKind = "signed Debian package";
inline constexpr const char* kSignedSignatureKind = "Debian package signature";

// A place packages may come from: addresses that begin with `prefix` and have `nesting` + 1
// path parts after it (0: the file lies directly under the prefix).
struct SignedUrlPrefix {
  std::string prefix;
  int nesting = 0;
};

// The two places, from the deployment settings: the app store's repository prefix as it is
// (nesting 0) and the package storage's address followed by "/packages/" (nesting 1).
std::vector<SignedUrlPrefix> SignedUrlPrefixes(const std::string& app_store_repo_prefix,
                                               const std::string& package_storage_url);

struct ForbiddenUrlError {
  std::string url;
  std::string kind;
  std::string reason;
  // "Forbidden url for <kind>: <url> - <reason>"
  common::Error Error() const;
};

struct DownloadSizeLimitExceededError {
  std::string url;
  int64_t limit = 0;
  // "size limit, <limit> bytes, exceeded when downloading file <url>"
  common::Error Error() const;
};

struct DownloadHttpError {
  std::string url;
  long status_code = 0;
  std::string status;  // the code and its reason phrase
  // "HTTP <status> when downloading <url>"
  common::Error Error() const;
};

// Checks an address against the places: it must end with `suffix`, begin with one of the
// prefixes, have that prefix's nesting, and its path parts may hold only ASCII letters and
// digits and "+-._~". The parts "." and ".." are refused as well: they would lead out of the
// prefix once the address is normalised.
std::optional<ForbiddenUrlError> VerifySignedPackageUrl(
    const std::string& url, const std::string& kind, const std::string& suffix,
    const std::vector<SignedUrlPrefix>& prefixes);

// GET of `url` into `path` (created 0666 before the umask, or truncated), at most `limit`
// bytes: a body of exactly `limit` bytes is accepted. A status other than 200 fails with
// DownloadHttpError and a stated or actual length over the limit with
// DownloadSizeLimitExceededError; a failure after the file was opened removes it. A negative
// limit fails before anything is sent. A transfer error is returned as the transfer gives it.
common::Error DownloadSizeLimitedFile(const std::string& url, const std::string& path,
                                      int64_t limit, const http::DownloadOptions& options);

// What the installs read from the settings, at each install.
struct SignedDownloadSettings {
  std::string app_store_repo_prefix;
  std::string package_storage_url;
  // Zero or less: the download's defaults.
  common::Duration connect_timeout{0};
  common::Duration stall_timeout{0};
};
using SignedDownloadSettingsSource = std::function<SignedDownloadSettings()>;

// Reads them from the program's settings; `settings` must outlive the result.
SignedDownloadSettingsSource SignedDownloadSettingsFrom(const internal::config::Service& settings);

// What a command asks of the signed installs.
class SignedInstaller {
 public:
  virtual ~SignedInstaller() = default;
  // Checks both addresses, downloads the signature and then the package, and installs them.
  // Both downloaded files are removed on every way out. Errors are returned, not logged. A
  // request of `stop` ends a download at once, starts nothing new and gives a running install
  // command::StopAllowance() more.
  virtual common::Error DownloadInstallSigned(const std::string& package_url,
                                              const std::string& signature_url,
                                              std::stop_token stop = {}) = 0;
};

// Limits of the files the updater's installs download (see internal::installer::Installer); the
// signature's is the one the package storage has always used.
inline constexpr int64_t kManifestPackageLimit = 104857600;  // 100 MiB
inline constexpr int64_t kManifestSignatureLimit = 4096576;

struct SignedInstallerOptions {
  // Where a command's download goes.
  std::string package_path = kSignedPackagePath;
  std::string signature_path = kSignedSignaturePath;
  // Directory of the updater's temporary files; the system's temporary directory when empty.
  std::string temp_dir;
  // Trusted CA certificates instead of the system's; empty for the system's.
  std::string ca_bundle;
};

// The signed installs of the program, for commands and for the updater alike. The settings are
// read at every install, so a changed setting takes effect at once.
class SignedPackageInstaller final : public SignedInstaller, public internal::installer::Installer {
 public:
  // `system` must outlive this.
  SignedPackageInstaller(internal::system::System& system, SignedDownloadSettingsSource settings,
                         SignedInstallerOptions options);

  common::Error DownloadInstallSigned(const std::string& package_url,
                                      const std::string& signature_url,
                                      std::stop_token stop = {}) override;
  common::Error InstallSigned(const std::string& name, const std::string& path,
                              std::stop_token stop = {}) override;

 private:
  common::Error DownloadAndInstallFromUrls(const std::string& package_url,
                                           const std::string& signature_url, std::stop_token stop);
  // The transfer rules of an install under the current settings.
  http::DownloadOptions DownloadOptionsFor(const SignedDownloadSettings& settings,
                                           std::stop_token stop) const;

  internal::system::System& system_;
  const SignedDownloadSettingsSource settings_;
  const SignedInstallerOptions options_;
};

// `system` must outlive the result.
std::unique_ptr<SignedPackageInstaller> NewSignedInstaller(internal::system::System& system,
                                                           SignedDownloadSettingsSource settings,
                                                           SignedInstallerOptions options = {});

}  // namespace vlbodvar::system
