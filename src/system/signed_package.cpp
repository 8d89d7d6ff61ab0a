/*
 * Checks download addresses against the two publishing places, downloads a signature and a package
 * under size limits, and hands both to the system's signed install. Commands enter through
 * DownloadInstallSigned: it verifies both addresses with VerifySignedPackageUrl, fetches them to
 * fixed paths with DownloadSizeLimitedFile, and unlinks both files afterwards. The updater enters
 * through InstallSigned: it builds both addresses from a manifest path with MakeAddresses and
 * downloads into temporary files that RemoveDownloadOnExit deletes. Both paths read the settings
 * anew through settings_ at each install, and both build their transfer options with
 * DownloadOptionsFor.
 */
#include "system/signed_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/files.h"
#include "http/curl_library.h"
#include "http/url.h"
#include "log/logger.h"
#include "system/manifest_addresses.h"

namespace vlbodvar::system {
namespace {

using http::FetchOutcome;

// Any other character, including '%', refuses the part, so an encoded slash or dot never passes.
bool AllowedInPathPart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The result always has at least one part: "a/b" gives {"a","b"}, "a/" gives {"a",""} and "" gives
// {""}. Empty parts are kept, so a doubled or trailing slash changes the count that the nesting
// check compares.
std::vector<std::string_view> SplitAtSlashes(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) return parts;
    text.remove_prefix(slash + 1);
  }
}

// Removes a downloaded temporary file when the install is over, however it ended.
class RemoveDownloadOnExit {
 public:
  explicit RemoveDownloadOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveDownloadOnExit() {
    // A file that is already gone is not reported; any other unlink failure is only logged as a
    // warning.
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      log::Warn(fmt::format("installer: unable to remove temp file '{}'", path_),
                {{"error", common::OsError("remove", path_, errno)}});
    }
  }
  RemoveDownloadOnExit(const RemoveDownloadOnExit&) = delete;
  RemoveDownloadOnExit& operator=(const RemoveDownloadOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

std::vector<SignedUrlPrefix> SignedUrlPrefixes(const std::string& app_store_repo_prefix,
                                               const std::string& package_storage_url) {
  // For example, "base/" and "base" both give the place "base/packages/".
  std::string storage = package_storage_url;
  // The setting is a base address; one written with a trailing slash means the same base.
  if (!storage.empty() && storage.back() == '/') storage.pop_back();
  return {{app_store_repo_prefix, 0}, {storage + "/packages/", 1}};
}

common::Error ForbiddenUrlError::Error() const {
  return common::Error("Forbidden url for " + kind + ": " + url + " - " + reason);
}

common::Error DownloadSizeLimitExceededError::Error() const {
  return common::Errorf("size limit, {} bytes, exceeded when downloading file {}", limit, url);
}

common::Error DownloadHttpError::Error() const {
  return common::Error("HTTP " + status + " when downloading " + url);
}

std::optional<ForbiddenUrlError> VerifySignedPackageUrl(
    const std::string& url, const std::string& kind, const std::string& suffix,
    const std::vector<SignedUrlPrefix>& prefixes) {
  auto refuse = [&](std::string reason) { return ForbiddenUrlError{url, kind, std::move(reason)}; };
  // For a prefix P with nesting 1, the address P + "app/x.deb" splits into {"app","x.deb"}, which
  // is 2 parts and passes. P + "x.deb" gives 1 part and is refused, as does P + "a/b/x.deb" with
  // 3.
  if (!EndsWith(url, suffix)) return refuse("does not end with " + suffix);
  const SignedUrlPrefix* place = nullptr;
  // The first matching prefix wins, and its nesting alone decides the part count.
  for (const SignedUrlPrefix& candidate : prefixes) {
    // An empty prefix (a setting left blank) would allow any address.
    if (!candidate.prefix.empty() && url.rfind(candidate.prefix, 0) == 0) {
      place = &candidate;
      break;
    }
  }
  if (place == nullptr) return refuse("does not start with desired prefix");
  const auto parts = SplitAtSlashes(std::string_view(url).substr(place->prefix.size()));
  if (parts.size() != static_cast<size_t>(place->nesting) + 1) {
    return refuse("does not have expected nesting");
  }
  for (std::string_view part : parts) {
    // "." and ".." consist only of allowed characters, so they need this separate test.
    if (part == "." || part == "..") return refuse("contains forbidden character");
    for (const char c : part) {
      if (!AllowedInPathPart(c)) return refuse("contains forbidden character");
    }
  }
  return std::nullopt;
}

common::Error DownloadSizeLimitedFile(const std::string& url, const std::string& path,
                                      int64_t limit, const http::DownloadOptions& options) {
  // Held across the check and the transfer, so libcurl is loaded once for both.
  auto curl = http::AcquireCurl();
  if (!curl) return common::Wrapf(curl.error(), "request");
  // The scheme is checked with the acquired library, so a load failure comes back as a request
  // error before the address is examined.
  if (!http::IsHttpsAddress(**curl, url)) {
    return common::Errorf("request: not an HTTPS address: \"{}\"", url);
  }
  // This is checked before the file is opened, so a negative limit creates or truncates nothing.
  if (limit < 0) return DownloadSizeLimitExceededError{url, limit}.Error();
  // Fetch calls this to get its target. O_TRUNC discards an earlier download at the same fixed
  // path, and O_CLOEXEC keeps the descriptor out of child processes.
  const http::OpenTarget open = [&]() -> common::Result<std::pair<int, std::string>> {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return common::OsError("open", path, errno);
    return std::make_pair(fd, path);
  };
  FetchOutcome outcome = http::Fetch(url, limit, options, open);
  // kStatus carries the code and text for DownloadHttpError. Both length endings, the stated
  // length and the counted body, become the same size-limit error.
  switch (outcome.end) {
    case FetchOutcome::End::kDone:
      return {};
    case FetchOutcome::End::kStatus:
      return DownloadHttpError{url, outcome.status, outcome.status_text}.Error();
    case FetchOutcome::End::kStatedTooLong:
    case FetchOutcome::End::kTooLong:
      return DownloadSizeLimitExceededError{url, limit}.Error();
    // These endings fall through to the error the transfer itself recorded.
    case FetchOutcome::End::kNotSent:
    case FetchOutcome::End::kNoAnswer:
    case FetchOutcome::End::kOpenFailed:
    case FetchOutcome::End::kCopyFailed:
      break;
  }
  return outcome.error;
}

SignedDownloadSettingsSource SignedDownloadSettingsFrom(const internal::config::Service& settings) {
  // Each call of the returned function reads all four values anew from the service.
  return [&settings] {
    return SignedDownloadSettings{settings.GetAppStoreRepoPrefix(), settings.GetPackageStorageUrl(),
                                  settings.GetDownloadConnectTimeout(),
                                  settings.GetDownloadStallTimeout()};
  };
}

SignedPackageInstaller::SignedPackageInstaller(internal::system::System& system,
                                               SignedDownloadSettingsSource settings,
                                               SignedInstallerOptions options)
    : system_(system), settings_(std::move(settings)), options_(std::move(options)) {}

common::Error SignedPackageInstaller::DownloadInstallSigned(const std::string& package_url,
                                                            const std::string& signature_url,
                                                            std::stop_token stop) {
  const common::Error err = DownloadAndInstallFromUrls(package_url, signature_url, std::move(stop));
  // Whatever happened, nothing downloaded stays behind.
  unlink(options_.signature_path.c_str());
  unlink(options_.package_path.c_str());
  return err;
}

common::Error SignedPackageInstaller::DownloadAndInstallFromUrls(const std::string& package_url,
                                                                 const std::string& signature_url,
                                                                 std::stop_token stop) {
  // The settings are read once per install, so both address checks and both downloads use the same
  // values even if a setting changes midway.
  const SignedDownloadSettings settings = settings_();
  const auto prefixes =
      SignedUrlPrefixes(settings.app_store_repo_prefix, settings.package_storage_url);
  // Both addresses are checked before anything is downloaded, so one refused address means no
  // request is made at all.
  if (auto refused = VerifySignedPackageUrl(package_url, kSignedPackageKind, ".deb", prefixes)) {
    return refused->Error();
  }
  if (auto refused =
          VerifySignedPackageUrl(signature_url, kSignedSignatureKind, ".deb.sig", prefixes)) {
    return refused->Error();
  }
  const http::DownloadOptions download = DownloadOptionsFor(settings, stop);
  // The signature is fetched first, so a failure there ends the install before the package, with
  // its limit of up to 100 MiB, is requested.
  if (auto err = DownloadSizeLimitedFile(signature_url, options_.signature_path,
                                         kSignedSignatureLimit, download)) {
    return err;
  }
  if (auto err = DownloadSizeLimitedFile(package_url, options_.package_path, kSignedPackageLimit,
                                         download)) {
    return err;
  }
  // Both files arrived just as the program stops: the install is left for another time.
  if (stop.stop_requested()) return common::Error(http::kDownloadStopped);
  return system_.InstallSigned(options_.package_path, options_.signature_path, std::move(stop));
}

common::Error SignedPackageInstaller::InstallSigned(const std::string& name,
                                                    const std::string& path, std::stop_token stop) {
  // libcurl stays loaded from the address checks through both downloads and is released before
  // the install; MakeAddresses reports a failure to load it.
  auto loaded = http::AcquireCurl();
  http::CurlLease curl = loaded ? *loaded : nullptr;
  const SignedDownloadSettings settings = settings_();
  auto addresses =
      MakeAddresses(path, settings.package_storage_url, settings.app_store_repo_prefix);
  if (!addresses) return addresses.error();
  const http::DownloadOptions download = DownloadOptionsFor(settings, stop);

  auto package =
      http::DownloadFile(addresses->package, name + "*.deb", kManifestPackageLimit, download);
  if (!package) {
    return common::Wrapf(package.error(), "failed to download '{}' package file", name);
  }
  // The guard is made right after the download, so the package file is removed even when the
  // signature download below fails.
  RemoveDownloadOnExit package_file(*package);

  auto signature = http::DownloadFile(addresses->signature, name + "*.deb.sig",
                                      kManifestSignatureLimit, download);
  if (!signature) {
    return common::Wrapf(signature.error(), "failed to download '{}' signature file", name);
  }
  RemoveDownloadOnExit signature_file(*signature);
  curl.reset();

  // A stop requested during the downloads prevents the install, and the two guards still delete
  // both files on return.
  if (stop.stop_requested()) return common::Error(http::kDownloadStopped);
  return system_.InstallSigned(*package, *signature, std::move(stop));
}

// A limit of zero or less would switch libcurl's check off; the defaults stand in for it.
http::DownloadOptions SignedPackageInstaller::DownloadOptionsFor(
    const SignedDownloadSettings& settings, std::stop_token stop) const {
  // A timeout of 0 leaves the option at its default, while 30 seconds replaces it; the temporary
  // directory and CA bundle are passed on as they are, empty or not.
  http::DownloadOptions download;
  download.temp_dir = options_.temp_dir;
  download.ca_bundle = options_.ca_bundle;
  download.stop = std::move(stop);
  if (settings.connect_timeout.count() > 0) download.connect_timeout = settings.connect_timeout;
  if (settings.stall_timeout.count() > 0) download.stall_timeout = settings.stall_timeout;
  return download;
}

std::unique_ptr<SignedPackageInstaller> NewSignedInstaller(internal::system::System& system,
                                                           SignedDownloadSettingsSource settings,
                                                           SignedInstallerOptions options) {
  return std::make_unique<SignedPackageInstaller>(system, std::move(settings), std::move(options));
}

}  // namespace vlbodvar::system
