/*
 * Exercises Timezone::Fix against a real gRPC test server over TLS. Fix reads the site ID and
 * environment from the hub file, picks the prod or beta address from the settings, dials with a
 * bearer token from the dialer's callback, looks up the site and stores its zone in the settings.
 * It returns an Error that is empty on success. The fixture builds two certificate authorities
 * once per suite, one trusted and one not. Each test gets a fresh server with two sites and a prod
 * hub file. Tests vary the hub file, the address, the roots file or the token to reach each
 * outcome.
 */
#include "internal/timezone/timezone.h"
#include "internal/timezone/hub_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "skadi_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::timezone {
namespace {

using testing::LogCapture;
using testing::TempDir;

using test::kToken;

// One CA and server certificate for the whole suite (key generation is the slow part), and a
// second CA the hub does not trust.
class TimezoneTest : public ::testing::Test {
 public:
  // The suite's PKI objects are heap-allocated statics so they live across all tests, and
  // TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir();
    auto trusted = sim::MakeTestPki(pki_dir_->path().string());
    ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
    trusted_ = new sim::TestPki(trusted.value());
    auto other = sim::MakeTestPki(pki_dir_->path().string(), "other-");
    ASSERT_TRUE(other.ok()) << other.error().Message();
    untrusted_ = new sim::TestPki(other.value());
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete untrusted_;
    delete pki_dir_;
  }

  void SetUp() override {
    auto server = sim::StartSkadiServer(trusted_->server_cert_file, trusted_->server_key_file);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(server.value());
    // s-oslo carries a zone; s-bare has its flag false and an empty zone, and the test below
    // checks that this is treated as a success.
    server_->SetSite("s-oslo", {"Home", true, "Europe/Oslo"});
    server_->SetSite("s-bare", {"Cabin", false, ""});
    WriteHubFile("prod", "s-oslo");
  }

  void WriteHubFile(const std::string& env, const std::string& site_id) {
    work_.Write("hub.json", R"({"hub_id":"h-1","site_id":")" + site_id + R"(","environment":")" +
                                env + R"("})");
  }

  // Settings over the working directory; the prod and beta service addresses as given.
  std::unique_ptr<config::Service> Settings(const std::string& prod, const std::string& beta,
                                            const std::string& time_zone = "") {
    // A non-empty time_zone marks the zone as already configured, so Fix should not contact the
    // service.
    conf_.Write("config.json", R"({"info_file":")" + work_ / "hub.json" + R"(","time_zone":")" +
                                   time_zone + R"(","skadi":{"grpc_host":{"prod":")" + prod +
                                   R"(","beta":")" + beta + R"("}}})");
    auto settings = std::make_unique<config::Service>(conf_ / "", work_ / "");
    EXPECT_FALSE(settings->Load());
    return settings;
  }
  std::string ServerAddress() const { return "127.0.0.1:" + std::to_string(server_->Port()); }

  std::shared_ptr<SkadiDialer> Dialer(const std::string& roots_file) {
    DialOptions options;
    options.roots_file = roots_file;
    // Counts every token request and returns token_error_ when it is set, so a test can make
    // authentication fail before any call is made.
    options.token = [this]() -> common::Result<std::string> {
      ++token_asks_;
      // common::Error converts to true only when it holds an error.
      if (token_error_) return token_error_;
      return std::string(kToken);
    };
    return NewGrpcSkadiDialer(std::move(options));
  }
  std::shared_ptr<SkadiDialer> TrustingDialer() { return Dialer(trusted_->ca_file); }

  static TempDir* pki_dir_;
  static sim::TestPki* trusted_;
  static sim::TestPki* untrusted_;
  std::unique_ptr<sim::SkadiServer> server_;
  TempDir conf_;
  TempDir work_;
  std::atomic<int> token_asks_{0};
  common::Error token_error_;
};

TempDir* TimezoneTest::pki_dir_ = nullptr;
sim::TestPki* TimezoneTest::trusted_ = nullptr;
sim::TestPki* TimezoneTest::untrusted_ = nullptr;

TEST_F(TimezoneTest, StoresTheSiteTimezoneAndSendsTheBearerToken) {
  LogCapture logs(log::Level::kTrace);
  // The beta address is one the test server does not listen on, so a prod hub only succeeds by
  // dialing the prod address.
  auto settings = Settings(ServerAddress(), "127.0.0.1:1");
  Timezone timezone(*settings, TrustingDialer());
  ASSERT_FALSE(timezone.Fix());
  EXPECT_EQ(settings->GetTimeZone(), "Europe/Oslo");
  EXPECT_EQ(server_->Authorizations(), std::vector<std::string>{std::string("Bearer ") + kToken});
  // Logging at trace level, the most detailed level used in these tests, checks that no log line
  // carries the token.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.dump().find(kToken), std::string::npos) << line.dump();
  }
}

TEST_F(TimezoneTest, StoredTimezoneSendsNothing) {
  LogCapture logs(log::Level::kInfo);
  auto settings = Settings(ServerAddress(), "127.0.0.1:1", "Europe/Berlin");
  Timezone timezone(*settings, TrustingDialer());
  ASSERT_FALSE(timezone.Fix());
  // Zero calls shows that an already stored zone skips the dial entirely.
  EXPECT_EQ(server_->Calls(), 0);
  EXPECT_EQ(
      logs.WithMessage("checker: timezone: timezone is already configured: Europe/Berlin").size(),
      1u);
}

TEST_F(TimezoneTest, SiteWithoutAddressIsASuccessThatStoresNothing) {
  LogCapture logs(log::Level::kInfo);
  WriteHubFile("prod", "s-bare");
  auto settings = Settings(ServerAddress(), "127.0.0.1:1");
  Timezone timezone(*settings, TrustingDialer());
  ASSERT_FALSE(timezone.Fix());
  EXPECT_EQ(settings->GetTimeZone(), "");
  // The warning text is followed by the site data, so only the prefix is matched.
  auto warnings = logs.WithPrefix("checker: timezone: site timezone is not configured in Skadi: {");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warning");
}

TEST_F(TimezoneTest, MissingSiteIdFailsBeforeAnyCall) {
  LogCapture logs(log::Level::kInfo);
  WriteHubFile("prod", "");
  auto settings = Settings(ServerAddress(), "127.0.0.1:1");
  Timezone timezone(*settings, TrustingDialer());
  common::Error error = timezone.Fix();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message(), "site ID is not configured");
  EXPECT_EQ(server_->Calls(), 0);
  EXPECT_EQ(logs.WithMessage("checker: timezone: site ID is not configured").size(), 1u);
}

TEST_F(TimezoneTest, NoTokenNoCall) {
  token_error_ = common::Error("request timed out");
  auto settings = Settings(ServerAddress(), "127.0.0.1:1");
  Timezone timezone(*settings, TrustingDialer());
  common::Error error = timezone.Fix();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message(), "failed to get authentication token: request timed out");
  // The token is asked for once, with no retry, and the failure stops Fix before any call.
  EXPECT_EQ(token_asks_.load(), 1);
  EXPECT_EQ(server_->Calls(), 0);
}

// A certificate from a trusted CA that names another host is refused.
TEST_F(TimezoneTest, CertificateForAnotherHostIsRefused) {
  LogCapture logs(log::Level::kInfo);
  auto pki = sim::MakeTestPki(pki_dir_->path().string(), "elsewhere-", "DNS:site.example.test");
  ASSERT_TRUE(pki.ok()) << pki.error().Message();
  auto server = sim::StartSkadiServer(pki->server_cert_file, pki->server_key_file);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  (*server)->SetSite("s-oslo", {"Home", true, "Europe/Oslo"});
  auto settings = Settings("127.0.0.1:" + std::to_string((*server)->Port()), "127.0.0.1:1");
  Timezone timezone(*settings, Dialer(pki->ca_file));
  EXPECT_TRUE(timezone.Fix());
  EXPECT_EQ((*server)->Calls(), 0);
  // The refusal surfaces as a connection error logged at dial time.
  EXPECT_EQ(logs.WithMessage("establishing a gRPC connection to Skadi").size(), 1u);
  EXPECT_EQ(settings->GetTimeZone(), "");
}

TEST_F(TimezoneTest, BetaHubDialsTheBetaAddress) {
  WriteHubFile("beta", "s-oslo");
  auto settings = Settings("127.0.0.1:1", ServerAddress());
  Timezone timezone(*settings, TrustingDialer());
  ASSERT_FALSE(timezone.Fix());
  EXPECT_EQ(settings->GetTimeZone(), "Europe/Oslo");
}

// Failures that leave the timezone empty, each logged and returned rather than ending the
// process: the task retries them after its backoff.
TEST_F(TimezoneTest, UnreachableUntrustedOrUnknownAreFailures) {
  // Each case sets up one failure; logged is the error message expected in the log, and calls is
  // how many authorized requests reached the server.
  struct Case {
    const char* name;
    std::function<void(TimezoneTest&)> arrange;
    std::string roots;   // "trusted", "untrusted" or "empty"
    const char* logged;  // error-level message expected, or empty
    size_t calls;        // calls the service saw
  };
  const std::vector<Case> cases = {
      {"untrusted server", [](TimezoneTest&) {}, "untrusted",
       "establishing a gRPC connection to Skadi", 0},
      {"unreachable service", [](TimezoneTest& t) { t.server_.reset(); }, "trusted",
       "establishing a gRPC connection to Skadi", 0},
      {"unknown site", [](TimezoneTest& t) { t.WriteHubFile("prod", "s-none"); }, "trusted", "", 1},
      {"empty trusted roots", [](TimezoneTest& t) { t.work_.Write("empty.pem", ""); }, "empty",
       "establishing a gRPC connection to Skadi", 0},
      {"unreadable hub file", [](TimezoneTest& t) { t.work_.Write("hub.json", "{"); }, "trusted",
       "failed to get hub info", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs again for each case to start a fresh server and rewrite the prod hub file,
    // undoing the previous case's arrange step.
    SetUp();
    LogCapture logs(log::Level::kInfo);
    // The address is read before arrange, so in the unreachable case it still names the port of
    // the server that arrange stops.
    const std::string address = ServerAddress();
    c.arrange(*this);
    auto settings = Settings(address, "127.0.0.1:1");
    Timezone timezone(*settings, Dialer(c.roots == "empty"       ? work_ / "empty.pem"
                                        : c.roots == "untrusted" ? untrusted_->ca_file
                                                                 : trusted_->ca_file));
    EXPECT_TRUE(timezone.Fix());
    EXPECT_EQ(settings->GetTimeZone(), "");
    // An empty logged string skips the log check, as for the unknown site that the server answers.
    if (*c.logged) {
      auto lines = logs.WithMessage(c.logged);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["level"], "error");
    }
    // server_ is null after the unreachable case resets it, so there are no authorizations to
    // count.
    if (server_) {
      EXPECT_EQ(server_->Authorizations().size(), c.calls);
    }
  }
}

}  // namespace
}  // namespace vlbodvar::internal::timezone
