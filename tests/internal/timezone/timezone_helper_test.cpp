// The timezone check as the daemon runs it: every connection in the real helper program, against
// the TLS site service simulator.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "helper_program.h"
#include "internal/timezone/hub_token.h"
#include "internal/timezone/skadi_helper_client.h"
#include "internal/timezone/timezone.h"
#include "skadi_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::timezone {
namespace {

using testing::LogCapture;
using testing::TempDir;

using test::kToken;

// The helper programs this process has started and not yet reaped.
int RunningHelpers() {
  // Reads pid, (comm), state and parent pid from /proc/<pid>/stat; entries that are not processes
  // fail to open and are skipped, and -1 means /proc is unavailable.
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string pid;
    std::string comm;
    std::string state;
    pid_t parent = 0;
    if (stat >> pid >> comm >> state >> parent && parent == getpid() &&
        comm == "(vlbodvar-skadi)") {
      ++count;
    }
  }
  closedir(proc);
  return count;
}

class TimezoneHelperTest : public ::testing::Test {
 public:
  // Two PKIs share one temp dir: servers always use the trusted one, and the other's CA file lets
  // a test dial with roots that did not sign the server's certificate.
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir();
    auto trusted = sim::MakeTestPki(pki_dir_->path().string());
    ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
    trusted_ = new sim::TestPki(trusted.value());
    // The "other-" prefix keeps its files from clashing with the trusted set.
    auto other = sim::MakeTestPki(pki_dir_->path().string(), "other-");
    ASSERT_TRUE(other.ok()) << other.error().Message();
    untrusted_ = new sim::TestPki(other.value());
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete untrusted_;
    delete pki_dir_;
  }

  // Each test gets a fresh simulator on its own port; the config maps "prod", the environment in
  // hub.json, to that port and "beta" to an unused one.
  void SetUp() override {
    auto server = sim::StartSkadiServer(trusted_->server_cert_file, trusted_->server_key_file);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(server.value());
    server_->SetSite("s-oslo", {"Home", true, "Europe/Oslo"});
    server_->SetSite("s-bare", {"Cabin", false, ""});
    work_.Write("hub.json", R"({"hub_id":"h-1","site_id":"s-oslo","environment":"prod"})");
    conf_.Write("config.json", R"({"info_file":")" + work_ / "hub.json" +
                                   R"(","skadi":{"grpc_host":{"prod":"127.0.0.1:)" +
                                   std::to_string(server_->Port()) +
                                   R"(","beta":"127.0.0.1:1"}}})");
    settings_ = std::make_unique<config::Service>(conf_ / "", work_ / "");
    // Load returns an empty Error on success.
    ASSERT_FALSE(settings_->Load());
  }

  // The real helper with no clock argument, so deadlines run on the dialer's own default clock.
  std::shared_ptr<SkadiDialer> Dialer(const std::string& roots_file) {
    DialOptions options;
    options.roots_file = roots_file;
    options.token = []() -> common::Result<std::string> { return std::string(kToken); };
    return NewHelperSkadiDialer(std::move(options), SkadiHelperProgram());
  }

  static TempDir* pki_dir_;
  static sim::TestPki* trusted_;
  static sim::TestPki* untrusted_;
  std::unique_ptr<sim::SkadiServer> server_;
  TempDir conf_;
  TempDir work_;
  std::unique_ptr<config::Service> settings_;
};

// These raw pointers are owned by the suite and freed in TearDownTestSuite.
TempDir* TimezoneHelperTest::pki_dir_ = nullptr;
sim::TestPki* TimezoneHelperTest::trusted_ = nullptr;
sim::TestPki* TimezoneHelperTest::untrusted_ = nullptr;

TEST_F(TimezoneHelperTest, StoresTheSiteTimezoneThroughTheHelper) {
  LogCapture logs(log::Level::kTrace);
  Timezone timezone(*settings_, Dialer(trusted_->ca_file));
  ASSERT_FALSE(timezone.Fix());
  EXPECT_EQ(settings_->GetTimeZone(), "Europe/Oslo");
  // Exactly one authorization reached the server, carrying the token as a Bearer value.
  EXPECT_EQ(server_->Authorizations(), std::vector<std::string>{std::string("Bearer ") + kToken});
  // The token never appears in any log line, even at trace level.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.dump().find(kToken), std::string::npos) << line.dump();
  }
  // The helper has been reaped by the time Fix returns.
  EXPECT_EQ(RunningHelpers(), 0);
}

TEST_F(TimezoneHelperTest, SiteWithoutAddressLogsTheRecord) {
  LogCapture logs(log::Level::kInfo);
  work_.Write("hub.json", R"({"hub_id":"h-1","site_id":"s-bare","environment":"prod"})");
  Timezone timezone(*settings_, Dialer(trusted_->ca_file));
  ASSERT_FALSE(timezone.Fix());
  // A site without an address stores no timezone and logs the record dump in its warning instead.
  EXPECT_EQ(settings_->GetTimeZone(), "");
  auto warnings = logs.WithPrefix("checker: timezone: site timezone is not configured in Skadi: {");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].dump().find("Cabin"), std::string::npos) << warnings[0].dump();
}

// Failures the helper reports keep the check's own log lines; no helper outlives a check.
TEST_F(TimezoneHelperTest, FailuresThroughTheHelper) {
  struct Case {
    const char* name;
    std::string site_id;
    bool trusted;
    bool server_up;
    const char* logged;
    const char* error_prefix;
  };
  const std::vector<Case> cases = {
      {"untrusted server", "s-oslo", false, true, "establishing a gRPC connection to Skadi",
       "connection to 127.0.0.1:"},
      {"unreachable service", "s-oslo", true, false, "establishing a gRPC connection to Skadi",
       "connection to 127.0.0.1:"},
      {"unknown site", "s-none", true, true, "", "rpc error: code = "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling SetUp again per case gives a fresh server and reloaded settings, since a case may
    // drop the server.
    SetUp();
    LogCapture logs(log::Level::kInfo);
    work_.Write("hub.json",
                R"({"hub_id":"h-1","site_id":")" + c.site_id + R"(","environment":"prod"})");
    // With the server gone, the dial has nothing to reach.
    if (!c.server_up) server_.reset();
    Timezone timezone(*settings_, Dialer(c.trusted ? trusted_->ca_file : untrusted_->ca_file));
    common::Error error = timezone.Fix();
    ASSERT_TRUE(error);
    EXPECT_EQ(error.Message().rfind(c.error_prefix, 0), 0u) << error.Message();
    EXPECT_EQ(settings_->GetTimeZone(), "");
    // An empty string means no specific log line is expected, as in the unknown-site case.
    if (*c.logged) {
      auto lines = logs.WithMessage(c.logged);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["level"], "error");
    }
    EXPECT_EQ(RunningHelpers(), 0);
  }
}

}  // namespace
}  // namespace vlbodvar::internal::timezone
