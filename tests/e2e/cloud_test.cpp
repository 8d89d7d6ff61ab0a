// The cloud half of the running daemon: the relay simulator answers its token and diagnostics
// requests over a real broker, and a TLS site service in this process answers its timezone
// check, which the private hub's trusted roots must vouch for.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "common/json.h"
#include "daemon_fixture.h"
#include "programs.h"
#include "skadi_server.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DaemonTest;

constexpr const char* kCloudToken = "eyJhbGciOiJSUzI1NiJ9.ZTJlLWh1Yi10b2tlbg.c2lnLWUyZQ";
constexpr const char* kHubFile = "/var/lib/veltro/hub/hub.json";
constexpr const char* kHubId = "hub-e2e-7";

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

int CountOf(const std::string& text, const std::string& needle) {
  int count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class CloudE2ETest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    auto pki = sim::MakeTestPki(output_.path().string());
    ASSERT_TRUE(pki.ok()) << pki.error().Message();
    pki_ = pki.value();
    auto server = sim::StartSkadiServer(pki_.server_cert_file, pki_.server_key_file);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    skadi_ = std::move(server.value());
    skadi_->SetSite("s-oslo", {"Home", true, "Europe/Oslo"});
    skadi_->SetSite("s-bare", {"Cabin", false, ""});
    // The hub's directory exists; the hub file does not yet.
    hub_.WriteFile("/var/lib/veltro/hub/.keep", "");
  }

  // The private hub trusts the test CA as one of the system's roots.
  void TrustTestCa() {
    std::ifstream in(pki_.ca_file);
    hub_.WriteFile("/etc/ssl/certs/ca-certificates.crt",
                   std::string(std::istreambuf_iterator<char>(in), {}));
  }

  void StartRelay(const std::string& site_id) {
    relay_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::SkyRelaySimProgram(), "--broker", broker_.uri(),
                                 "--token", kCloudToken, "--hub-id", kHubId, "--site-id", site_id},
        work_.path().string(), output_ / "relay.log");
    ASSERT_TRUE(relay_->WaitForOutput("skyrelay-sim: serving", 30s)) << relay_->Output();
  }

  // Trace level, the site service at `skadi_address`, a short check period and backoff.
  void StartCloudDaemon(const std::string& skadi_address) {
    StartDaemon(R"("log_level": "trace", "skadi": {"grpc_host": {"prod": ")" + skadi_address +
                R"(", "beta": "127.0.0.1:1"}}, "timezone": {"interval": "2s", "backoff": )"
                R"({"initial": "1s", "repeated": "1s", "final": "1s", )"
                R"("initial_failure_count": 3, "repeated_failure_count": 3}})");
  }
  std::string SkadiAddress() const { return "127.0.0.1:" + std::to_string(skadi_->Port()); }

  std::string StoredTimezone() {
    auto parsed = common::ParseJson(work_.Read("config.json"));
    if (!parsed.ok()) return "";
    const common::Json* zone = common::FindKey(parsed.value(), "time_zone");
    return zone != nullptr && zone->is_string() ? zone->get<std::string>() : "";
  }

  void ExpectNoTokenInTheLog() {
    EXPECT_EQ(daemon_->Output().find(kCloudToken), std::string::npos) << "the token was logged";
  }

  sim::TestPki pki_;
  std::unique_ptr<sim::SkadiServer> skadi_;
  std::unique_ptr<ChildProcess> relay_;
};

TEST_F(CloudE2ETest, HubFileTokenAndTimezoneFromTheCloud) {
  TrustTestCa();
  StartRelay("s-oslo");
  StartCloudDaemon(SkadiAddress());

  const std::string expected_hub_file =
      std::string(R"({"hub_id":")") + kHubId +
      R"(","site_id":"s-oslo","site_name":"","site_type":"home","environment":"prod",)"
      R"("cloud_api_root_url":"https://api.cloud.veltro.io"})";
  ASSERT_TRUE(Eventually([&] { return hub_.ReadFile(kHubFile) == expected_hub_file; }))
      << hub_.ReadFile(kHubFile) << "\n"
      << daemon_->Output();

  ASSERT_TRUE(Eventually([&] { return StoredTimezone() == "Europe/Oslo"; })) << daemon_->Output();
  EXPECT_EQ(skadi_->Authorizations(), std::vector<std::string>{std::string("Bearer ") + kCloudToken});

  // Stored: the check stays idle over the next periods.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(skadi_->Calls(), 1);
  // The token was asked for once at start and then served from the cache.
  EXPECT_EQ(CountOf(relay_->Output(), "cmd.skyrelay.get_auth_token"), 1) << relay_->Output();

  // Answers on the program's own response topic keep arriving after the relay requests, and the
  // hub id's command topic is served too.
  const std::string uid = Send("cmd.ping.request", "null", std::monostate(), "vlbodvar", "",
                               std::string("pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:") + kHubId);
  EXPECT_TRUE(Answer(uid).has_value());
  auto zone = Ask("cmd.timezone.get", "string", std::string());
  EXPECT_EQ(zone.GetStringValue().value_or(""), "Europe/Oslo");
  ExpectNoTokenInTheLog();
}

// No internet: the dial fails, the check is retried after the backoff, and the daemon keeps
// answering commands.
TEST_F(CloudE2ETest, UnreachableSiteServiceIsRetriedWithoutAnExit) {
  TrustTestCa();
  StartRelay("s-oslo");
  const std::string address = SkadiAddress();
  skadi_.reset();
  StartCloudDaemon(address);
  ASSERT_TRUE(Eventually([&] {
    return CountOf(daemon_->Output(), "establishing a gRPC connection to Skadi") >= 2;
  })) << daemon_->Output();
  EXPECT_NE(daemon_->Output().find("timezone task: backoff timeout: 1s"), std::string::npos);
  EXPECT_FALSE(daemon_->Wait(0ms)) << "the daemon ended";
  EXPECT_TRUE(Answer(Send("cmd.ping.request", "null", std::monostate())).has_value());
  EXPECT_EQ(StoredTimezone(), "");
  ExpectNoTokenInTheLog();
}

// Each ends the check without a timezone, with its own line in the log.
struct NoTimezoneCase {
  const char* name;
  bool trusted;  // the hub trusts the service's CA (else another CA only)
  const char* site_id;
  const char* logged;
  bool calls;  // whether the service is called
};

class CloudNoTimezoneTest : public CloudE2ETest,
                            public ::testing::WithParamInterface<NoTimezoneCase> {};

TEST_P(CloudNoTimezoneTest, StoresNothing) {
  const NoTimezoneCase& c = GetParam();
  if (c.trusted) {
    TrustTestCa();
  } else {
    auto other = sim::MakeTestPki(output_.path().string(), "other-");
    ASSERT_TRUE(other.ok()) << other.error().Message();
    std::ifstream in(other->ca_file);
    hub_.WriteFile("/etc/ssl/certs/ca-certificates.crt",
                   std::string(std::istreambuf_iterator<char>(in), {}));
  }
  StartRelay(c.site_id);
  StartCloudDaemon(SkadiAddress());
  EXPECT_TRUE(Eventually([&] { return daemon_->Output().find(c.logged) != std::string::npos; }))
      << daemon_->Output();
  EXPECT_EQ(StoredTimezone(), "");
  EXPECT_EQ(skadi_->Calls() > 0, c.calls);
  ExpectNoTokenInTheLog();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloudNoTimezoneTest,
    ::testing::Values(NoTimezoneCase{"untrusted_server", false, "s-oslo",
                                     "establishing a gRPC connection to Skadi", false},
                      NoTimezoneCase{"site_without_address", true, "s-bare",
                                     "checker: timezone: site timezone is not configured in Skadi",
                                     true},
                      NoTimezoneCase{"missing_site_id", true, "",
                                     "checker: timezone: site ID is not configured", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vlbodvar
