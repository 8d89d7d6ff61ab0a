#include "internal/installer/signed_installer.h"

#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "internal/installer/addresses.h"
#include "internal/installer/curl_library.h"
#include "internal/installer/download.h"
#include "log/logger.h"

namespace vlbodvar::internal::installer {
namespace {

// Removes a downloaded file when the install is over, however it ended.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      log::Warn(fmt::format("installer: unable to remove temp file '{}'", path_),
                {{"error", common::OsError("remove", path_, errno)}});
    }
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

class SignedInstaller final : public Installer {
 public:
  SignedInstaller(system::System& system, config::Service& settings, InstallerOptions options)
      : system_(system), settings_(settings), options_(std::move(options)) {}

  common::Error InstallSigned(const std::string& name, const std::string& path,
                              std::stop_token stop) override {
    // libcurl stays loaded from the address checks through both downloads and is released before
    // the install; MakeAddresses reports a failure to load it.
    auto loaded = AcquireCurl();
    CurlLease curl = loaded ? *loaded : nullptr;
    auto addresses =
        MakeAddresses(path, settings_.GetPackageStorageUrl(), settings_.GetAppStoreRepoPrefix());
    if (!addresses) return addresses.error();
    DownloadOptions download = DownloadSettings();
    download.stop = stop;

    auto package = DownloadFile(addresses->package, name + "*.deb", kPackageLimit, download);
    if (!package) {
      return common::Wrapf(package.error(), "failed to download '{}' package file", name);
    }
    RemoveOnExit package_file(*package);

    auto signature =
        DownloadFile(addresses->signature, name + "*.deb.sig", kSignatureLimit, download);
    if (!signature) {
      return common::Wrapf(signature.error(), "failed to download '{}' signature file", name);
    }
    RemoveOnExit signature_file(*signature);
    curl.reset();

    if (stop.stop_requested()) return common::Error(kDownloadStopped);
    return system_.InstallSigned(*package, *signature, std::move(stop));
  }

 private:
  // The limits are read at every install, so a changed setting takes effect at once. A limit
  // of zero or less would switch libcurl's check off; the defaults stand in for it.
  DownloadOptions DownloadSettings() const {
    DownloadOptions download;
    download.temp_dir = options_.temp_dir;
    download.ca_bundle = options_.ca_bundle;
    if (const auto connect = settings_.GetDownloadConnectTimeout(); connect.count() > 0) {
      download.connect_timeout = connect;
    }
    if (const auto stall = settings_.GetDownloadStallTimeout(); stall.count() > 0) {
      download.stall_timeout = stall;
    }
    return download;
  }

  system::System& system_;
  config::Service& settings_;
  const InstallerOptions options_;
};

}  // namespace

InstallerPtr NewInstaller(system::System& system, config::Service& settings,
                          InstallerOptions options) {
  return std::make_shared<SignedInstaller>(system, settings, std::move(options));
}

}  // namespace vlbodvar::internal::installer
