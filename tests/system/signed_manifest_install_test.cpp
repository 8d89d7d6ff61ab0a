/*
 * Tests the signed installer. It downloads a package and its .sig file over HTTPS into a download
 * directory, passes both paths to System::InstallSigned, and leaves no file behind whether the
 * install, a download or a check fails. FakeSystem records what the files held at the moment of
 * the install; its other System methods all return "not used". The HTTPS server and its file root
 * are shared by the whole suite, while SetUp builds fresh settings and an installer, and Build can
 * rebuild them for another storage address or CA bundle. Paths under gen/ carry parameters that
 * the test server turns into responses: status, sizes, stated lengths, stalls and redirects.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include "http/download.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"
#include "system/signed_package.h"

namespace vlbodvar::internal::installer {
namespace {

using http::DownloadFile;
using http::DownloadOptions;
using http::kDownloadStopped;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpsTestServer;
using ::testing::StartsWith;
using testing::TempDir;

// Records the signed installs it is asked for, with what the two files held at that moment.
class FakeSystem final : public system::System {
 public:
  struct Call {
    std::string package_path;
    std::string signature_path;
    uintmax_t package_size = 0;
    std::string signature;
    mode_t package_mode = 0;
  };

  common::Error InstallSigned(const std::string& package_path, const std::string& signature_path,
                              std::stop_token) override {
    // The size, signature and mode are read during the call itself, because the installer removes
    // both files afterwards.
    Call call{package_path, signature_path, 0, "", 0};
    std::error_code ec;
    call.package_size = std::filesystem::file_size(package_path, ec);
    std::ifstream in(signature_path, std::ios::binary);
    call.signature.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    struct stat info {};
    // Masking with 07777 keeps only the permission bits, which are compared with 0664.
    if (stat(package_path.c_str(), &info) == 0) call.package_mode = info.st_mode & 07777;
    calls.push_back(call);
    // Setting `result` makes the install fail; an empty Error, the default, is success.
    return result;
  }
  common::Result<std::map<std::string, system::InstalledPackage>> GetInstalledPackages() override {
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

  std::vector<Call> calls;
  common::Error result;
};

class InstallerTest : public ::testing::Test {
 protected:
  // Created once for the suite. The server is deleted before its root, so it stops serving before
  // the files go.
  static void SetUpTestSuite() {
    root_ = new TempDir();
    root_->Write("pool/a/alpha_1.2_armhf.deb", "alpha package");
    root_->Write("pool/a/alpha_1.2_armhf.deb.sig", "alpha signature");
    root_->Write("repo/b/beta_2.0_armhf.deb", "beta package");
    root_->Write("repo/b/beta_2.0_armhf.deb.sig", "beta signature");
    server_ = new HttpsTestServer(root_->path().string());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }

  // Each test starts against the suite's server, trusting its CA.
  void SetUp() override { Build(server_->Base(), server_->CaFile()); }

  void Build(const std::string& storage, const std::string& ca_bundle) {
    conf_.Write("config.json", "{}");
    // The storage address is taken from the work config, and the app-store prefix points at the
    // server's /repo/, which is where the beta package lives.
    work_.Write("config.json",
                common::WriteJson(common::Json{{"package_storage_url", storage},
                                               {"app_store_repo_prefix", server_->Url("/repo/")}}));
    settings_ = std::make_unique<config::Service>(conf_ / "", work_ / "");
    // Load returns an Error; false means the settings loaded.
    ASSERT_FALSE(settings_->Load());
    vlbodvar::system::SignedInstallerOptions options;
    options.temp_dir = downloads_.path().string();
    options.ca_bundle = ca_bundle;
    installer_ = vlbodvar::system::NewSignedInstaller(
        system_, vlbodvar::system::SignedDownloadSettingsFrom(*settings_), options);
  }

  // The files left in the download directory.
  std::vector<std::string> LeftOver() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(downloads_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static TempDir* root_;
  static HttpsTestServer* server_;
  TempDir conf_;
  TempDir work_;
  TempDir downloads_;
  std::unique_ptr<config::Service> settings_;
  FakeSystem system_;
  InstallerPtr installer_;
};

TempDir* InstallerTest::root_ = nullptr;
HttpsTestServer* InstallerTest::server_ = nullptr;

TEST_F(InstallerTest, DownloadsBothFilesInstallsThemAndRemovesThem) {
  ASSERT_FALSE(installer_->InstallSigned("alpha", "/pool/a/alpha_1.2_armhf.deb"));
  ASSERT_EQ(system_.calls.size(), 1u);
  const auto& call = system_.calls[0];
  const std::string dir = downloads_.path().string() + "/";
  EXPECT_THAT(call.package_path, StartsWith(dir + "alpha"));
  EXPECT_THAT(call.package_path, ::testing::EndsWith(".deb"));
  EXPECT_THAT(call.signature_path, StartsWith(dir + "alpha"));
  EXPECT_THAT(call.signature_path, ::testing::EndsWith(".deb.sig"));
  EXPECT_EQ(call.package_size, std::string("alpha package").size());
  EXPECT_EQ(call.signature, "alpha signature");
  EXPECT_EQ(call.package_mode, 0664u);
  EXPECT_THAT(LeftOver(), ::testing::IsEmpty());

  // An absolute app-store address is fetched as it stands.
  ASSERT_FALSE(installer_->InstallSigned("beta", server_->Url("/repo/b/beta_2.0_armhf.deb")));
  ASSERT_EQ(system_.calls.size(), 2u);
  EXPECT_EQ(system_.calls[1].signature, "beta signature");
  EXPECT_THAT(LeftOver(), ::testing::IsEmpty());
}

TEST_F(InstallerTest, FailedSignedInstallIsReturnedAndRemovesBothFiles) {
  system_.result = common::Error("system: install signed: bad signature");
  // The System's error is returned as it stands, and both downloaded files are still removed.
  const auto err = installer_->InstallSigned("alpha", "pool/a/alpha_1.2_armhf.deb");
  EXPECT_EQ(err.Message(), "system: install signed: bad signature");
  EXPECT_EQ(system_.calls.size(), 1u);
  EXPECT_THAT(LeftOver(), ::testing::IsEmpty());
}

TEST_F(InstallerTest, ErrorPageIsReportedWithItsStatusAndText) {
  // The message carries the response code and the error page's text.
  const auto err = installer_->InstallSigned("alpha", "gen/status=404/body=no-such-package/a.deb");
  EXPECT_EQ(err.Message(),
            "failed to download 'alpha' package file: received invalid response code '404': "
            "no such package");
  // A signature that is missing removes the package file downloaded before it.
  const auto sig = installer_->InstallSigned("alpha", "gen/sigstatus=404/sigbody=gone/a.deb");
  EXPECT_EQ(sig.Message(),
            "failed to download 'alpha' signature file: received invalid response code '404': "
            "gone");
  EXPECT_TRUE(system_.calls.empty());
  EXPECT_THAT(LeftOver(), ::testing::IsEmpty());
}

// The package limit is 104857600 bytes (100 MiB) and the signature limit 4096576. Exactly the
// limit passes. One byte more fails during the copy when no length is stated, and fails at once
// with the content length when the stated length exceeds the limit, for example 4194304 > 4096576.
TEST_F(InstallerTest, SizeLimitsAllowExactlyTheLimit) {
  struct Case {
    const char* what;
    std::string path;
    std::string error_start;  // empty: the install goes ahead
  };
  const std::vector<Case> cases = {
      {"package of exactly 100 MiB, no stated length", "gen/size=104857600/length=0/a.deb", ""},
      {"package one byte longer", "gen/size=104857601/length=0/a.deb",
       "failed to download 'alpha' package file: failed to copy downloaded file '"},
      {"package stating one byte more", "gen/claim=104857601/a.deb",
       "failed to download 'alpha' package file: content length 104857601 is exceeding the "
       "limit 104857600"},
      {"signature of exactly the limit", "gen/sigsize=4096576/a.deb", ""},
      {"signature one byte longer, no stated length", "gen/sigsize=4096577/siglength=0/a.deb",
       "failed to download 'alpha' signature file: failed to copy downloaded file '"},
      {"signature stating 4 MiB", "gen/sigclaim=4194304/a.deb",
       "failed to download 'alpha' signature file: content length 4194304 is exceeding the "
       "limit 4096576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // system_ is shared by all cases, so its calls are cleared to count each case alone.
    system_.calls.clear();
    const auto err = installer_->InstallSigned("alpha", c.path);
    if (c.error_start.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(system_.calls.size(), 1u);
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.error_start));
      EXPECT_TRUE(system_.calls.empty());
    }
    EXPECT_THAT(LeftOver(), ::testing::IsEmpty());
  }
  // The copy failure also names the file and ends with the URL it came from.
  EXPECT_THAT(installer_->InstallSigned("alpha", "gen/size=104857601/length=0/a.deb").Message(),
              ::testing::EndsWith("' from url '" +
                                  server_->Url("/gen/size=104857601/length=0/a.deb") + "'"));
}

TEST_F(InstallerTest, StalledServerIsGivenUpMidBody) {
  // With a 1s stall limit, the body stops after one byte, and the download fails as a copy
  // failure.
  ASSERT_FALSE(settings_->SetDownloadStallTimeout(1s));
  // One byte, then silence: the rate is measured over the last seconds, so a larger first part
  // would only make the test wait longer.
  const auto err = installer_->InstallSigned("alpha", "gen/stall=1/a.deb");
  EXPECT_THAT(err.Message(), StartsWith("failed to download 'alpha' package file: "));
  EXPECT_THAT(err.Message(), HasSubstr("failed to copy downloaded file '"));
  EXPECT_TRUE(system_.calls.empty());
  EXPECT_THAT(LeftOver(), ::testing::IsEmpty());
}

// A peer that takes the connection but never answers the TLS handshake.
class SilentListener {
 public:
  // The address is zeroed, so port 0 lets the kernel pick a free port on loopback; getsockname
  // reads that port back. Connections wait in the listen backlog and get no TLS reply.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(InstallerTest, ConnectingIsGivenUpAfterTheConnectLimit) {
  SilentListener silent;
  Build("https://127.0.0.1:" + std::to_string(silent.port()), server_->CaFile());
  // With a 300ms connect limit, the handshake that never ends must fail as a "do:" error that
  // mentions a timeout.
  ASSERT_FALSE(settings_->SetDownloadConnectTimeout(300ms));
  const auto err = installer_->InstallSigned("alpha", "pool/a/alpha_1.2_armhf.deb");
  EXPECT_THAT(err.Message(), StartsWith("failed to download 'alpha' package file: do: "));
  EXPECT_THAT(err.Message(), ::testing::AnyOf(HasSubstr("timeout"), HasSubstr("timed out")));
  EXPECT_TRUE(system_.calls.empty());
  EXPECT_THAT(LeftOver(), ::testing::IsEmpty());
}

// A stop of the program ends a download wherever it is, at once rather than at a time limit.
TEST_F(InstallerTest, AStopEndsTheDownloadWhileConnectingOrMidBody) {
  struct Case {
    const char* label;
    const char* path;
    bool silent_peer;  // a peer that never finishes the handshake
    const char* error_start;
  };
  const std::vector<Case> cases = {
      {"mid body", "gen/stall=1000/a.deb", false, "failed to download 'alpha' package file: "},
      {"connecting", "pool/a/alpha_1.2_armhf.deb", true,
       "failed to download 'alpha' package file: do: download stopped"},
  };
  SilentListener silent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.silent_peer) {
      Build("https://127.0.0.1:" + std::to_string(silent.port()), server_->CaFile());
    }
    // Only the stop can end these within the test's life.
    ASSERT_FALSE(settings_->SetDownloadStallTimeout(10min));
    ASSERT_FALSE(settings_->SetDownloadConnectTimeout(10min));
    std::stop_source stop;
    std::thread stopper([&] {
      // Mid body: once the file is there the body has begun; connecting: soon after the start.
      for (int i = 0; i < 200 && (c.silent_peer || LeftOver().empty()); ++i) {
        std::this_thread::sleep_for(5ms);
      }
      stop.request_stop();
    });
    const auto err = installer_->InstallSigned("alpha", c.path, stop.get_token());
    // The stopper is joined before the checks, so it has no more access to `stop` or `c`
    // afterwards.
    stopper.join();
    EXPECT_THAT(err.Message(), StartsWith(c.error_start));
    EXPECT_THAT(err.Message(), HasSubstr(kDownloadStopped));
    EXPECT_TRUE(system_.calls.empty());
    EXPECT_THAT(LeftOver(), ::testing::IsEmpty());
  }

  // Requested before the start: nothing is asked of the server.
  Build(server_->Base(), server_->CaFile());
  std::stop_source stopped;
  stopped.request_stop();
  // If the server's request count is the same after the call, no request was sent.
  const size_t asked = server_->Requests().size();
  EXPECT_THAT(installer_->InstallSigned("alpha", "pool/a/alpha_1.2_armhf.deb", stopped.get_token())
                  .Message(),
              HasSubstr(kDownloadStopped));
  EXPECT_EQ(server_->Requests().size(), asked);
  EXPECT_TRUE(system_.calls.empty());
}

TEST_F(InstallerTest, ServersTheHubDoesNotTrustAreRefused) {
  struct Case {
    const char* what;
    std::string storage;
    std::string ca_bundle;
  };
  // Three ways to distrust the server: a CA bundle from another authority, an IP address the
  // certificate does not name, and an empty bundle, which leaves only the system store, and that
  // store does not hold the test CA.
  const std::vector<Case> cases = {
      {"certificate from an unknown CA", server_->Base(), server_->OtherCaFile()},
      {"certificate not for the host name", "https://127.0.0.1:" + std::to_string(server_->port()),
       server_->CaFile()},
      {"system trust store only", server_->Base(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.storage, c.ca_bundle);
    const auto err = installer_->InstallSigned("alpha", "pool/a/alpha_1.2_armhf.deb");
    EXPECT_THAT(err.Message(), StartsWith("failed to download 'alpha' package file: do: "));
    EXPECT_TRUE(system_.calls.empty());
    EXPECT_THAT(LeftOver(), ::testing::IsEmpty());
  }
}

TEST_F(InstallerTest, RedirectsAreFollowedOnlyOverHttpsAndOnlySoFar) {
  // HTTPS redirects are followed for both the package and the signature.
  EXPECT_FALSE(installer_->InstallSigned("alpha", "gen/redirect=https/sigredirect=https/a.deb"));
  EXPECT_EQ(system_.calls.size(), 1u);

  // A redirect to plain http is refused, and so is a redirect loop on the signature. The call
  // count stays at 1, from the first install.
  const auto to_http = installer_->InstallSigned("alpha", "gen/redirect=http/a.deb");
  EXPECT_THAT(to_http.Message(), StartsWith("failed to download 'alpha' package file: do: "));
  EXPECT_THAT(to_http.Message(), HasSubstr("http"));
  const auto loop = installer_->InstallSigned("alpha", "gen/sigredirect=loop/a.deb");
  EXPECT_THAT(loop.Message(), StartsWith("failed to download 'alpha' signature file: do: "));
  EXPECT_EQ(system_.calls.size(), 1u);
  EXPECT_THAT(LeftOver(), ::testing::IsEmpty());
}

TEST_F(InstallerTest, NoDownloadWithoutHttpsSettingsOrWithAPathInTheName) {
  // An http storage address is refused with a settings error before any download starts.
  Build("http://localhost:" + std::to_string(server_->port()), server_->CaFile());
  EXPECT_THAT(installer_->InstallSigned("alpha", "pool/a/alpha_1.2_armhf.deb").Message(),
              StartsWith("installer: setting \"package_storage_url\" must be an HTTPS address"));
  Build(server_->Base(), server_->CaFile());
  // The package name is used as a temp-file name pattern, so a name holding a path separator is
  // refused before any file is made.
  EXPECT_EQ(installer_->InstallSigned("../alpha", "pool/a/alpha_1.2_armhf.deb").Message(),
            "failed to download '../alpha' package file: unable to create file: pattern contains "
            "path separator");
  EXPECT_TRUE(system_.calls.empty());
  EXPECT_THAT(LeftOver(), ::testing::IsEmpty());
}

TEST_F(InstallerTest, RequestNamesTheProgram) {
  DownloadOptions options;
  options.temp_dir = downloads_.path().string();
  options.ca_bundle = server_->CaFile();
  // DownloadFile is called directly with a limit of 4096 bytes and a "headers*.txt" pattern; the
  // server's /headers answer holds the request's headers.
  auto path = DownloadFile(server_->Url("/headers"), "headers*.txt", 4096, options);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  std::ifstream in(*path);
  const std::string headers((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(headers, HasSubstr("User-Agent: vlbodvar/1\n"));
  // The part of the pattern after "*" stays at the end of the file name.
  EXPECT_THAT(*path, ::testing::EndsWith(".txt"));
}

}  // namespace
}  // namespace vlbodvar::internal::installer
