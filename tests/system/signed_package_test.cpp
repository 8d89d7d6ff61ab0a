// Signed package installs: the address check, the size-limited download to a fixed path, and the
// whole install against a real local HTTPS server.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/https_test_server.h"
#include "support/temp_dir.h"
#include "system/signed_package.h"

namespace vlbodvar::system {
namespace {

using ::testing::HasSubstr;
using testing::HttpsTestServer;
using testing::TempDir;

// Bases for the prefix test below: the store address comes back unchanged, and the storage base,
// with or without its trailing slash, becomes kStoragePrefix.
constexpr const char* kStore = "https://store.test/repo/";
constexpr const char* kStorage = "https://storage.test";
constexpr const char* kStoragePrefix = "https://storage.test/packages/";
constexpr const char* kSig = "https://storage.test/packages/alpha/alpha_1.0_armhf.deb.sig";

// Records the signed installs asked for, with what the two files held then.
class FakeSystem final : public internal::system::System {
 public:
  // One InstallSigned call: the two paths it got and the bytes they held at that moment. The
  // contents are read during the call because the installer removes both files once the install
  // returns, so they cannot be read afterwards.
  struct Call {
    std::string package_path;
    std::string signature_path;
    std::string package;
    std::string signature;
  };

  // Notes whether the token could ever be stopped, snapshots both files with Slurp, and returns
  // result, which stays default (no error) unless a test sets it to make the install fail.
  common::Error InstallSigned(const std::string& package_path, const std::string& signature_path,
                              std::stop_token stop) override {
    stoppable.push_back(stop.stop_possible());
    calls.push_back({package_path, signature_path, Slurp(package_path), Slurp(signature_path)});
    return result;
  }
  // None of these tests relies on the remaining System methods; each answers with a "not used"
  // error, so a call to one would show up as that error rather than pass silently.
  common::Result<std::map<std::string, internal::system::InstalledPackage>> GetInstalledPackages()
      override {
    return common::Error("not used");
  }
  common::Error InstallPackage(const common::PackageName&, const std::string&, bool,
                               std::stop_token) override {
    return common::Error("not used");
  }
  common::Error SelfUpgrade(const std::string&) override { return common::Error("not used"); }
  common::Error UninstallPackage(const common::PackageName&, std::stop_token) override {
    return common::Error("not used");
  }
  common::Error UpdateArchive(std::stop_token) override { return common::Error("not used"); }

  // Reads a file whole in binary mode; a path that cannot be opened gives an empty string, because
  // the failed stream yields an empty iterator range.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::vector<Call> calls;
  std::vector<bool> stoppable;  // per call: whether a stop could end the install
  // Returned by every InstallSigned call; left default-constructed, it is what the success tests
  // treat as no error.
  common::Error result;
};

// Both spellings of the storage base must give the same two prefixes: the store address as given
// with nesting 0, and the storage base plus "packages/" with nesting 1, meaning one directory
// level below it.
TEST(SignedUrlPrefixesTest, AppStorePrefixAsItIsAndPackageStorageBelowPackages) {
  for (const std::string storage : {"https://storage.test", "https://storage.test/"}) {
    const auto prefixes = SignedUrlPrefixes(kStore, storage);
    ASSERT_EQ(prefixes.size(), 2u);
    EXPECT_EQ(prefixes[0].prefix, kStore);
    EXPECT_EQ(prefixes[0].nesting, 0);
    EXPECT_EQ(prefixes[1].prefix, kStoragePrefix) << storage;
    EXPECT_EQ(prefixes[1].nesting, 1);
  }
}

// A TCP listener nobody answers on: the refused addresses point at it, so any attempt to fetch
// one would show up as a pending connection.
class Listener {
 public:
  // Binds to the loopback address with port 0, left zero by the value-initialised struct, so the
  // kernel chooses a free port, which getsockname reads back. The socket is non-blocking so
  // Connected can poll without hanging the test.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Accepts and closes one pending connection if there is one. On the non-blocking socket accept
  // fails at once when nothing is queued, giving false; each true consumes one queued connection.
  bool Connected() const {
    const int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    close(client);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Every reason, under both prefixes; each refused address is never fetched and leaves nothing.
TEST(SignedUrlCheckTest, RefusesEveryForbiddenAddressWithItsReasonAndNeverFetchesIt) {
  Listener listener;
  // Both prefixes live on the listener, so every address in the cases, allowed or not, would reach
  // it if the installer fetched it.
  const std::string host = "https://localhost:" + std::to_string(listener.port());
  const std::string store = host + "/repo/";
  const std::string storage = host + "/packages/";
  // The two good addresses: the package directly under "/repo/" (nesting 0), the signature one
  // directory below "/packages/" (nesting 1).
  const std::string good_deb = store + "alpha_1.0_armhf.deb";
  const std::string good_sig = storage + "alpha/alpha_1.0_armhf.deb.sig";

  struct Case {
    std::string deb;
    std::string sig;
    std::string refused;  // the address refused, empty when both pass the check
    // Which of the two addresses is refused, kDeb or kSigKind; empty for passing cases.
    std::string kind;
    std::string reason;
  };
  const std::string kDeb = kSignedPackageKind;
  const std::string kSigKind = kSignedSignatureKind;
  const std::string kEnd = "does not end with .deb";
  const std::string kPrefix = "does not start with desired prefix";
  const std::string kNesting = "does not have expected nesting";
  const std::string kChar = "contains forbidden character";
  // Passing cases are told apart by an empty reason, not an empty refused address: the empty
  // package address is refused and reported as the empty url.
  const std::vector<Case> cases = {
      // Allowed: directly under the store's "/repo/", one directory below "/packages/".
      {good_deb, good_sig, "", "", ""},
      {storage + "alpha/alpha_1.0_armhf.deb", store + "alpha_1.0_armhf.deb.sig", "", "", ""},
      {store + "a+b~c-d_e.f..deb", good_sig, "", "", ""},
      // An empty part has no characters to refuse.
      {storage + "/alpha.deb", good_sig, "", "", ""},
      // Suffix.
      {store + "alpha_1.0_armhf.DEB", good_sig, store + "alpha_1.0_armhf.DEB", kDeb, kEnd},
      {store + "alpha.deb?x=1", good_sig, store + "alpha.deb?x=1", kDeb, kEnd},
      {"", good_sig, "", kDeb, kEnd},
      {good_deb, store + "alpha.deb", store + "alpha.deb", kSigKind, "does not end with .deb.sig"},
      {good_deb, good_deb + ".SIG", good_deb + ".SIG", kSigKind, "does not end with .deb.sig"},
      // Prefix: scheme, host and path must match to the character.
      {"http://localhost:" + std::to_string(listener.port()) + "/repo/alpha.deb", good_sig,
       "http://localhost:" + std::to_string(listener.port()) + "/repo/alpha.deb", kDeb, kPrefix},
      {"HTTPS://localhost:" + std::to_string(listener.port()) + "/repo/alpha.deb", good_sig,
       "HTTPS://localhost:" + std::to_string(listener.port()) + "/repo/alpha.deb", kDeb, kPrefix},
      {"https://localhost.evil.test/repo/alpha.deb", good_sig,
       "https://localhost.evil.test/repo/alpha.deb", kDeb, kPrefix},
      {host + "/Repo/alpha.deb", good_sig, host + "/Repo/alpha.deb", kDeb, kPrefix},
      {"https://evil.test/" + store + "alpha.deb", good_sig,
       "https://evil.test/" + store + "alpha.deb", kDeb, kPrefix},
      {good_deb, host + "/other/alpha.deb.sig", host + "/other/alpha.deb.sig", kSigKind, kPrefix},
      // Nesting.
      {store + "pool/alpha.deb", good_sig, store + "pool/alpha.deb", kDeb, kNesting},
      {storage + "alpha.deb", good_sig, storage + "alpha.deb", kDeb, kNesting},
      {storage + "a/b/alpha.deb", good_sig, storage + "a/b/alpha.deb", kDeb, kNesting},
      {store + "/alpha.deb", good_sig, store + "/alpha.deb", kDeb, kNesting},
      {good_deb, storage + "alpha.deb.sig", storage + "alpha.deb.sig", kSigKind, kNesting},
      // Characters.
      {store + "al pha.deb", good_sig, store + "al pha.deb", kDeb, kChar},
      {store + "al%2fpha.deb", good_sig, store + "al%2fpha.deb", kDeb, kChar},
      {store + "alph\xc3\xa4.deb", good_sig, store + "alph\xc3\xa4.deb", kDeb, kChar},
      {store + "a:b.deb", good_sig, store + "a:b.deb", kDeb, kChar},
      {store + "a#b.deb", good_sig, store + "a#b.deb", kDeb, kChar},
      {store + "a\\b.deb", good_sig, store + "a\\b.deb", kDeb, kChar},
      {storage + "a@b/alpha.deb", good_sig, storage + "a@b/alpha.deb", kDeb, kChar},
      // "." and "..": they lead out of the prefix once the address is normalised.
      {storage + "../alpha.deb", good_sig, storage + "../alpha.deb", kDeb, kChar},
      {storage + "./alpha.deb", good_sig, storage + "./alpha.deb", kDeb, kChar},
      {good_deb, storage + "../alpha.deb.sig", storage + "../alpha.deb.sig", kSigKind, kChar},
      {good_deb, storage + "./alpha.deb.sig", storage + "./alpha.deb.sig", kSigKind, kChar},
  };

  // The installer downloads to fixed paths inside this directory; after each refusal it must still
  // be empty.
  TempDir cache;
  FakeSystem fake;
  SignedInstallerOptions options;
  options.package_path = cache / "package.deb";
  options.signature_path = cache / "package.deb.sig";
  // The settings hand the installer the same two bases used for the prefixes below, since
  // SignedUrlPrefixes(store, host) yields host + "/packages/", which equals storage; the
  // installer's check and the direct check therefore see the same prefixes.
  auto installer = NewSignedInstaller(
      fake,
      [&] {
        return SignedDownloadSettings{store, host};
      },
      options);
  const auto prefixes = SignedUrlPrefixes(store, host);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.deb + " | " + c.sig);
    auto deb = VerifySignedPackageUrl(c.deb, kDeb, ".deb", prefixes);
    auto sig = VerifySignedPackageUrl(c.sig, kSigKind, ".deb.sig", prefixes);
    if (c.reason.empty()) {
      // The streamed reason is only evaluated when the expectation fails, that is when a refusal
      // exists, so the dereference never reaches an empty optional.
      EXPECT_FALSE(deb.has_value()) << deb->reason;
      EXPECT_FALSE(sig.has_value()) << sig->reason;
      continue;
    }
    // Only the address named by kind is checked for its refusal; the other one may pass or fail.
    const auto& refusal = c.kind == kDeb ? deb : sig;
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->url, c.refused);
    EXPECT_EQ(refusal->kind, c.kind);
    EXPECT_EQ(refusal->reason, c.reason);

    // The installer must report the same refusal, kind, address and reason, in its error text.
    const common::Error err = installer->DownloadInstallSigned(c.deb, c.sig);
    EXPECT_EQ(err.Message(),
              "Forbidden url for " + c.kind + ": " + refusal->url + " - " + c.reason);
    // The good package address also points at the listener, so cases that refuse only the
    // signature show that the installer checks both addresses before fetching either; a single
    // fetch would leave a pending connection.
    EXPECT_FALSE(listener.Connected()) << "a refused address was fetched";
    EXPECT_TRUE(std::filesystem::is_empty(cache.path()));
  }
  // No case reaches the system install: refused cases stop at the check, and passing cases are
  // only checked directly and never handed to the installer.
  EXPECT_TRUE(fake.calls.empty());
}

// The texts of the three failures, as the requester's log shows them.
TEST(SignedPackageErrorsTest, TextsNameWhatFailedAndWhere) {
  EXPECT_EQ(ForbiddenUrlError({"https://x/a.DEB", kSignedPackageKind, "does not end with .deb"})
                .Error()
                .Message(),
            "Forbidden url for signed Debian package: https://x/a.DEB - does not end with .deb");
  // The limit is printed as the byte count it was given; the same 1048576 appears when an
  // over-limit signature is refused below.
  EXPECT_EQ(DownloadSizeLimitExceededError({"https://x/a.deb.sig", 1048576}).Error().Message(),
            "size limit, 1048576 bytes, exceeded when downloading file https://x/a.deb.sig");
  EXPECT_EQ(DownloadHttpError({"https://x/a.deb", 404, "404 Not Found"}).Error().Message(),
            "HTTP 404 Not Found when downloading https://x/a.deb");
}

class SignedDownloadTest : public ::testing::Test {
 protected:
  // Built once for the whole suite and kept behind static pointers, so the server and its files
  // outlive each test's fixture. Each package and its signature sit in different places, one under
  // "/repo/" and one a directory below "/packages/", so every install fetches from both prefixes.
  // The two big signatures are kSignedSignatureLimit bytes and one byte more.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    root_->Write("repo/alpha_1.0_armhf.deb", "alpha package");
    root_->Write("packages/alpha/alpha_1.0_armhf.deb.sig", "alpha signature");
    root_->Write("packages/beta/beta_2.0_armhf.deb", "beta package");
    root_->Write("repo/beta_2.0_armhf.deb.sig", "beta signature");
    root_->Write("packages/big/at-limit.deb.sig", std::string(kSignedSignatureLimit, 's'));
    root_->Write("packages/big/over-limit.deb.sig", std::string(kSignedSignatureLimit + 1, 's'));
    server_ = new HttpsTestServer(root_->path().string());
  }
  // The server is deleted before the directory it serves.
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }

  // Per test, a fresh cache and installer. The settings make the server's "/repo/" the store and
  // its base the storage, and both the installer and the plain download options trust the server's
  // CA file, so its certificate is accepted.
  void SetUp() override {
    options_.package_path = cache_ / "package.deb";
    options_.signature_path = cache_ / "package.deb.sig";
    options_.ca_bundle = server_->CaFile();
    installer_ = NewSignedInstaller(
        system_,
        [] {
          return SignedDownloadSettings{Url("/repo/"), server_->Base()};
        },
        options_);
    download_.ca_bundle = server_->CaFile();
  }

  static std::string Url(const std::string& path) { return server_->Url(path); }
  // True when the installer or download left no file in the cache.
  bool CacheEmpty() const { return std::filesystem::is_empty(cache_.path()); }

  static TempDir* root_;
  static HttpsTestServer* server_;
  TempDir cache_;
  FakeSystem system_;
  SignedInstallerOptions options_;
  std::unique_ptr<SignedInstaller> installer_;
  http::DownloadOptions download_;
};

TempDir* SignedDownloadTest::root_ = nullptr;
HttpsTestServer* SignedDownloadTest::server_ = nullptr;

TEST_F(SignedDownloadTest, InstallsFromBothPlacesAndRemovesTheFilesAfterwards) {
  struct Case {
    std::string deb;
    std::string sig;
    std::string package;
    std::string signature;
  };
  for (const Case& c :
       std::vector<Case>{{"/repo/alpha_1.0_armhf.deb", "/packages/alpha/alpha_1.0_armhf.deb.sig",
                          "alpha package", "alpha signature"},
                         {"/packages/beta/beta_2.0_armhf.deb", "/repo/beta_2.0_armhf.deb.sig",
                          "beta package", "beta signature"}}) {
    system_.calls.clear();
    // A false Error means the download and install succeeded.
    EXPECT_FALSE(installer_->DownloadInstallSigned(Url(c.deb), Url(c.sig)));
    ASSERT_EQ(system_.calls.size(), 1u);
    // The system is handed the configured fixed paths, whatever the downloaded addresses were
    // called.
    EXPECT_EQ(system_.calls[0].package_path, options_.package_path);
    EXPECT_EQ(system_.calls[0].signature_path, options_.signature_path);
    EXPECT_EQ(system_.calls[0].package, c.package);
    EXPECT_EQ(system_.calls[0].signature, c.signature);
    // Both downloaded files are removed after a successful install.
    EXPECT_TRUE(CacheEmpty());
  }
}

TEST_F(SignedDownloadTest, EveryFailureIsReturnedAndLeavesNoFileBehind) {
  // The system's error is returned unchanged, and the files are removed even though the install
  // failed.
  system_.result = common::Error("system: install signed: bad signature");
  EXPECT_EQ(installer_
                ->DownloadInstallSigned(Url("/repo/alpha_1.0_armhf.deb"),
                                        Url("/packages/alpha/alpha_1.0_armhf.deb.sig"))
                .Message(),
            "system: install signed: bad signature");
  EXPECT_EQ(system_.calls.size(), 1u);
  EXPECT_TRUE(CacheEmpty());
  system_.calls.clear();

  // The signature arrived, the package is missing.
  const std::string missing = Url("/repo/missing_1.0_armhf.deb");
  EXPECT_EQ(
      installer_->DownloadInstallSigned(missing, Url("/packages/alpha/alpha_1.0_armhf.deb.sig"))
          .Message(),
      "HTTP 404 Not Found when downloading " + missing);
  // The signature is too long.
  const std::string over = Url("/packages/big/over-limit.deb.sig");
  // The signature is one byte over its limit; the refusal text carries the limit, not the size
  // received.
  EXPECT_EQ(installer_->DownloadInstallSigned(Url("/repo/alpha_1.0_armhf.deb"), over).Message(),
            "size limit, 1048576 bytes, exceeded when downloading file " + over);
  // Neither download failure reaches the system, and neither leaves a partial file.
  EXPECT_TRUE(system_.calls.empty());
  EXPECT_TRUE(CacheEmpty());
}

// The limit is inclusive: a signature of exactly kSignedSignatureLimit bytes is installed whole.
TEST_F(SignedDownloadTest, SignatureOfExactlyTheLimitIsInstalled) {
  EXPECT_FALSE(installer_->DownloadInstallSigned(Url("/repo/alpha_1.0_armhf.deb"),
                                                 Url("/packages/big/at-limit.deb.sig")));
  ASSERT_EQ(system_.calls.size(), 1u);
  EXPECT_EQ(system_.calls[0].signature.size(), static_cast<size_t>(kSignedSignatureLimit));
  EXPECT_TRUE(CacheEmpty());
}

TEST_F(SignedDownloadTest, AStopEndsADownloadAtOnceAndStartsNothingAfterIt) {
  // A body that stalls after its first bytes: only the stop can end it within the test.
  const std::string target = cache_ / "file";
  // A ten-minute stall timeout means only the stop can end the download within the test.
  http::DownloadOptions options = download_;
  options.stall_timeout = std::chrono::minutes(10);
  std::stop_source stop;
  options.stop = stop.get_token();
  // Polls every 5 ms, for at most 1000 rounds (about 5 s), until the download has created the
  // target, then stops; the stop therefore lands while the body is being written, or after 5 s if
  // the file never appears.
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(target); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop.request_stop();
  });
  const std::string stalled = Url("/gen/stall=1000/f.deb");
  // A limit of 100000 is far above what arrives, so the limit cannot be what ends it.
  const common::Error err = DownloadSizeLimitedFile(stalled, target, 100000, options);
  stopper.join();
  EXPECT_EQ(err.Message(), http::kDownloadStopped);
  // The partly written file is removed on stop.
  EXPECT_FALSE(std::filesystem::exists(target));

  // Stopped before the start: neither file is asked for and nothing is installed.
  const size_t asked = server_->Requests().size();
  // The token is already stopped, so the request count must not move: the installer gives up
  // before asking the server for either file.
  EXPECT_EQ(
      installer_
          ->DownloadInstallSigned(Url("/repo/alpha_1.0_armhf.deb"),
                                  Url("/packages/alpha/alpha_1.0_armhf.deb.sig"), stop.get_token())
          .Message(),
      http::kDownloadStopped);
  EXPECT_EQ(server_->Requests().size(), asked);
  EXPECT_TRUE(system_.calls.empty());
  EXPECT_TRUE(CacheEmpty());

  // Not stopped: the install is done and may be ended by a later stop.
  std::stop_source later;
  EXPECT_FALSE(installer_->DownloadInstallSigned(Url("/repo/alpha_1.0_armhf.deb"),
                                                 Url("/packages/alpha/alpha_1.0_armhf.deb.sig"),
                                                 later.get_token()));
  // Only the last install reached the system, and it got a token that could still be stopped; the
  // stopped call before it left no entry.
  EXPECT_EQ(system_.stoppable, std::vector<bool>{true});
}

// The download alone, with the test server's generated answers.
TEST_F(SignedDownloadTest, SizeLimitHoldsWithAndWithoutAStatedLength) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const std::string target = cache_ / "file";
  // A limit of 1000 in every case: 1000 bytes pass and 1001 fail, and the test name says this
  // holds whether or not the answer states a length.
  for (const Case& c : std::vector<Case>{{"/gen/size=1000/f.deb", true},
                                         {"/gen/size=1001/f.deb", false},
                                         {"/gen/size=1000/length=0/f.deb", true},
                                         {"/gen/size=1001/length=0/f.deb", false},
                                         {"/gen/size=0/f.deb", true},
                                         {"/gen/claim=5000/f.deb", false}}) {
    SCOPED_TRACE(c.path);
    const common::Error err = DownloadSizeLimitedFile(Url(c.path), target, 1000, download_);
    if (c.accepted) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(std::filesystem::exists(target));
      // Removed so the next case's existence check sees only that case's result.
      std::filesystem::remove(target);
    } else {
      EXPECT_EQ(err.Message(),
                "size limit, 1000 bytes, exceeded when downloading file " + Url(c.path));
      EXPECT_FALSE(std::filesystem::exists(target));
    }
  }
}

TEST_F(SignedDownloadTest, TargetIsCreatedForEveryoneBeforeTheUmaskOrTruncated) {
  const std::string target = cache_ / "file";
  // A 5000-byte file already at the target must be truncated, leaving exactly the 10 new bytes.
  cache_.Write("file", std::string(5000, 'x'));
  ASSERT_FALSE(DownloadSizeLimitedFile(Url("/gen/size=10/f.deb"), target, 100, download_));
  EXPECT_EQ(std::filesystem::file_size(target), 10u);
  std::filesystem::remove(target);

  // umask has no read-only form, so it is set and put back at once to learn the current mask.
  const mode_t mask = umask(022);
  umask(mask);
  ASSERT_FALSE(DownloadSizeLimitedFile(Url("/gen/size=10/f.deb"), target, 100, download_));
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  // The file is created asking for mode 0666, which the umask then trims; with mask 022 that gives
  // 0644.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SignedDownloadTest, FailuresBeforeTheBodyWriteNothing) {
  const std::string target = cache_ / "file";
  const std::string not_found = Url("/gen/status=404/f.deb");
  EXPECT_EQ(DownloadSizeLimitedFile(not_found, target, 100, download_).Message(),
            "HTTP 404 Not Found when downloading " + not_found);
  const std::string broken = Url("/gen/status=503/body=down/f.deb");
  EXPECT_EQ(DownloadSizeLimitedFile(broken, target, 100, download_).Message(),
            "HTTP 503 Service Unavailable when downloading " + broken);
  // A negative limit refuses the download, and the text prints -1 as given.
  EXPECT_EQ(DownloadSizeLimitedFile(Url("/gen/f.deb"), target, -1, download_).Message(),
            "size limit, -1 bytes, exceeded when downloading file " + Url("/gen/f.deb"));
  // Redirects only to HTTPS.
  EXPECT_TRUE(DownloadSizeLimitedFile(Url("/gen/redirect=http/f.deb"), target, 100, download_));
  // The HTTPS redirect is followed and writes the file, which is removed before the next check;
  // the plain HTTP redirect above returned an error.
  EXPECT_FALSE(DownloadSizeLimitedFile(Url("/gen/redirect=https/f.deb"), target, 100, download_));
  std::filesystem::remove(target);
  // A server the hub does not trust.
  http::DownloadOptions other = download_;
  other.ca_bundle = server_->OtherCaFile();
  // A server certificate that the configured CA file does not vouch for fails the download before
  // anything is written.
  EXPECT_TRUE(DownloadSizeLimitedFile(Url("/gen/f.deb"), target, 100, other));
  EXPECT_TRUE(CacheEmpty());
  // A directory that is not there.
  EXPECT_THAT(
      DownloadSizeLimitedFile(Url("/gen/f.deb"), cache_ / "no/such/file", 100, download_).Message(),
      HasSubstr("no/such/file"));
}

}  // namespace
}  // namespace vlbodvar::system
