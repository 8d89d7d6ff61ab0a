/*
 * Tests the hub manager against a fake bus and a fake clock, with a scripted relay responder that
 * answers or ignores the token and diagnostics requests the manager publishes on the relay command
 * topic. The tests check the returned values and errors, how many requests reached the relay, the
 * captured log lines and, for the hub file, the exact compact JSON written into a temporary
 * directory. Silent-relay cases set the clock to auto-advance, so timeouts and retry sleeps end at
 * once and only their totals are recorded. The last test drives the same calls through the
 * background start-up job.
 */
#include "internal/hubmanager/hub_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "internal/hubmanager/cloud_startup.h"
#include "internal/hubmanager/relay_responder.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::hubmanager {
namespace {

using std::chrono::seconds;
using testing::FakeBus;
using testing::FakeClock;
using testing::LogCapture;
using testing::RelayResponder;
using testing::TempDir;

// The token must never show up in captured logs or error messages; the tests search for this exact
// text.
constexpr char kRelayToken[] = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXBheWxvYWQ.sig-7f3a";
// The hub file's cloud_api_root_url must be the beta root only when the environment is exactly
// "beta", and the production root otherwise.
constexpr char kProdUrl[] = "https://api.example.test";
constexpr char kBetaUrl[] = "https://api.beta.example.test";

// The manager accepts a token report only as a plain string message; the wrong-form test sends a
// string map instead.
bus::ZentMessage TokenAnswer(const std::string& token) {
  return bus::NewStringMessage("evt.skyrelay.auth_token_report", "auth-api", token);
}

bus::ZentMessage DiagnosticsAnswer(common::Json value) {
  return bus::NewObjectMessage("evt.skyrelay.diagnostics_report", "skyrelay", std::move(value));
}

// Serialises each captured record to JSON text before searching, so the token is found in any
// field of the record, not only in its message.
bool MentionsRelayToken(const LogCapture& logs) {
  for (const auto& line : logs.Lines()) {
    if (line.dump().find(kRelayToken) != std::string::npos) return true;
  }
  return false;
}

class HubManagerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh bus and clock, shared by the manager and by any responder or start-up
  // job the test builds.
  HubManagerTest() : bus_(std::make_shared<FakeBus>()), clock_(std::make_shared<FakeClock>()) {}

  // Each call builds a new manager, which subscribes to the response topic as soon as it is
  // constructed.
  std::shared_ptr<HubManager> Manager() {
    return std::make_shared<HubManager>(bus_, CloudApiRootUrls{kProdUrl, kBetaUrl}, clock_);
  }
  // Counts every message published to the relay command topic, whether or not it was answered.
  size_t RelayRequests() const { return bus_->SentTo(kSkyRelayCommandTopic).size(); }

  std::shared_ptr<FakeBus> bus_;
  std::shared_ptr<FakeClock> clock_;
  TempDir dir_;
};

TEST_F(HubManagerTest, SubscribesTheResponseTopicWhenBuilt) {
  auto manager = Manager();
  // The subscription exists straight after construction, before any request is made.
  EXPECT_EQ(bus_->Subscriptions().count(kResponseTopic), 1u);
}

// Two calls send one request, so the second answer comes from the cache. The request carries an
// empty string and names the response topic for the reply. Trace-level capture makes even the most
// verbose lines subject to the no-token check.
TEST_F(HubManagerTest, TokenIsAskedOnceAndCached) {
  LogCapture logs(log::Level::kTrace);
  RelayResponder relay(bus_, [](const bus::ZentMessage&) { return TokenAnswer(kRelayToken); });
  auto manager = Manager();
  auto first = manager->CloudApiJwtToken();
  auto second = manager->CloudApiJwtToken();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), kRelayToken);
  EXPECT_EQ(second.value(), kRelayToken);

  const auto sent = bus_->SentTo(kSkyRelayCommandTopic);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.Type, "cmd.skyrelay.get_auth_token");
  EXPECT_EQ(sent[0].msg.Service, "auth-api");
  EXPECT_EQ(sent[0].msg.ValueType, "string");
  EXPECT_EQ(sent[0].msg.GetStringValue().value(), "");
  EXPECT_EQ(sent[0].msg.ResponseToTopic, kResponseTopic);
  EXPECT_FALSE(MentionsRelayToken(logs));
}

// A token in the wrong form fails without quoting it, stays uncached and is asked again.
TEST_F(HubManagerTest, WrongFormTokenAnswerIsRefusedWithoutQuotingIt) {
  LogCapture logs(log::Level::kTrace);
  RelayResponder relay(bus_, [](const bus::ZentMessage&) {
    return bus::NewStrMapMessage("evt.skyrelay.auth_token_report", "auth-api",
                                 {{"token", kRelayToken}});
  });
  auto manager = Manager();
  auto first = manager->CloudApiJwtToken();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message().find(kRelayToken), std::string::npos);
  EXPECT_FALSE(manager->CloudApiJwtToken().ok());
  EXPECT_EQ(RelayRequests(), 2u);
  // Each failed call logs one refusal under this prefix, with the decode error after it, so the
  // two calls give two lines.
  EXPECT_EQ(logs.WithPrefix("Can't decode JWT token response from SR , wrong format. Err:").size(),
            2u);
  EXPECT_FALSE(MentionsRelayToken(logs));
}

// With no responder, each request waits 30 s on the fake clock. Auto-advance ends that wait at
// once while still recording its length, and the timeout is logged once.
TEST_F(HubManagerTest, SilentRelayTimesOutAfterThirtySecondsOnTheClock) {
  LogCapture logs(log::Level::kInfo);
  clock_->SetAutoAdvance(true);
  auto manager = Manager();
  auto token = manager->CloudApiJwtToken();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "request timed out");
  EXPECT_EQ(clock_->Slept(), seconds(30));
  EXPECT_EQ(logs.WithMessage("Can't get JWT token from SR. Err:request timed out").size(), 1u);
}

// The key spellings "env" and "SITEID" still fill Env and SiteId, and absent fields stay empty.
// The partial result counts as loaded: the second call returns the same value and sends no further
// request.
TEST_F(HubManagerTest, PartialDiagnosticsAreCachedAndNotAskedAgain) {
  RelayResponder relay(bus_, [](const bus::ZentMessage&) {
    return DiagnosticsAnswer({{"env", "beta"}, {"SITEID", "s1"}});
  });
  auto manager = Manager();
  const SkyRelayDiagnostics first = manager->SrDiagnostics();
  EXPECT_EQ(first.Env, "beta");
  EXPECT_EQ(first.SiteId, "s1");
  EXPECT_EQ(first.HubId, "");
  EXPECT_EQ(first.ConnectionState, "");
  EXPECT_EQ(manager->SrDiagnostics(), first);
  ASSERT_EQ(RelayRequests(), 1u);
  const auto request = bus_->SentTo(kSkyRelayCommandTopic).at(0).msg;
  EXPECT_EQ(request.Type, "cmd.skyrelay.get_diagnostics");
  EXPECT_EQ(request.Service, "skyrelay");
  EXPECT_EQ(request.GetStringValue().value(), "full");
  EXPECT_EQ(request.ResponseToTopic, kResponseTopic);
}

// The "two" value for BackendVersion makes decoding fail. The call returns that error together
// with the fields that did decode.
TEST_F(HubManagerTest, DiagnosticsThatDoNotDecodeKeepWhatDecoded) {
  RelayResponder relay(bus_, [](const bus::ZentMessage&) {
    return DiagnosticsAnswer({{"Env", "prod"}, {"BackendVersion", "two"}, {"HubId", "h1"}});
  });
  auto manager = Manager();
  auto [diagnostics, error] = manager->LoadSkyRelayDiagnostics();
  EXPECT_TRUE(error);
  EXPECT_EQ(diagnostics.Env, "prod");
  EXPECT_EQ(diagnostics.HubId, "h1");
}

// One parameterised case: name becomes the test suffix, diagnostics is the relay's answer,
// expected is the exact file text, and hub_topic is the topic the manager should subscribe to.
struct HubFileCase {
  const char* name;
  common::Json diagnostics;
  const char* expected;
  const char* hub_topic;  // empty: none subscribed
};

class HubFileFromRelayTest : public HubManagerTest,
                             public ::testing::WithParamInterface<HubFileCase> {};

// A single answered request is enough to write the file. Afterwards the subscriptions are the
// response topic plus, when the hub id is usable, a topic ending in that id.
TEST_P(HubFileFromRelayTest, WritesTheCompactRecord) {
  const HubFileCase& c = GetParam();
  LogCapture logs(log::Level::kInfo);
  RelayResponder relay(bus_,
                       [&](const bus::ZentMessage&) { return DiagnosticsAnswer(c.diagnostics); });
  auto manager = Manager();
  const std::string path = dir_ / "hub.json";
  ASSERT_FALSE(manager->ConfigureHubFile(path, *bus_));
  EXPECT_EQ(dir_.Read("hub.json"), c.expected);
  EXPECT_EQ(RelayRequests(), 1u);
  EXPECT_EQ(logs.WithMessage(path + " doesn't exist , creating...").size(), 1u);
  EXPECT_EQ(logs.WithMessage("--Configurations loaded successfully from SR--").size(), 1u);
  std::set<std::string> expected_topics = {kResponseTopic};
  // An empty hub_topic leaves only the response topic expected.
  if (*c.hub_topic) expected_topics.insert(c.hub_topic);
  EXPECT_EQ(bus_->Subscriptions(), expected_topics);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubFileFromRelayTest,
    ::testing::Values(
        HubFileCase{"beta",
                    {{"HubId", "h-7"}, {"SiteId", "s-1"}, {"SiteType", "home"}, {"Env", "beta"}},
                    R"({"hub_id":"h-7","site_id":"s-1","site_name":"","site_type":"home",)"
                    R"("environment":"beta","cloud_api_root_url":"https://api.beta.example.test"})",
                    "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:h-7"},
        // The comparison is exact: "Beta" is not the beta environment.
        HubFileCase{"capital_beta",
                    {{"HubId", "h-7"}, {"Env", "Beta"}},
                    R"({"hub_id":"h-7","site_id":"","site_name":"","site_type":"",)"
                    R"("environment":"Beta","cloud_api_root_url":"https://api.example.test"})",
                    "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:h-7"},
        HubFileCase{"no_hub_id",
                    {{"Env", "prod"}, {"SiteId", "s<&>"}},
                    R"({"hub_id":"","site_id":"s\u003c\u0026\u003e","site_name":"","site_type":"",)"
                    R"("environment":"prod","cloud_api_root_url":"https://api.example.test"})",
                    ""},
        // A hub id that would widen the topic into a wildcard gets no subscription.
        HubFileCase{"wildcard_hub_id",
                    {{"HubId", "x/#"}, {"Env", "prod"}},
                    R"({"hub_id":"x/#","site_id":"","site_name":"","site_type":"",)"
                    R"("environment":"prod","cloud_api_root_url":"https://api.example.test"})",
                    ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// When no answer arrives, the manager still returns no error and writes defaults after the fifth
// failed attempt. Defaults are an empty identity, the prod environment and the production root
// URL, and each failed attempt logs one retry line.
TEST_F(HubManagerTest, SilentRelayGivesTheFallbackAfterFiveAttempts) {
  LogCapture logs(log::Level::kInfo);
  clock_->SetAutoAdvance(true);
  auto manager = Manager();
  const std::string path = dir_ / "hub.json";
  ASSERT_FALSE(manager->ConfigureHubFile(path, *bus_));
  EXPECT_EQ(RelayRequests(), 5u);
  // Five 5 s waits for the relay and sleeps of 0, 5, 10, 15 and 20 s.
  EXPECT_EQ(clock_->Slept(), seconds(5 * 5 + 50));
  EXPECT_EQ(dir_.Read("hub.json"),
            R"({"hub_id":"","site_id":"","site_name":"","site_type":"","environment":"prod",)"
            R"("cloud_api_root_url":"https://api.example.test"})");
  EXPECT_EQ(logs.WithMessage("Failed to load config info from SR ,retrying ").size(), 5u);
  EXPECT_EQ(logs.WithMessage("Failed to load config info from SR , setting default configurations")
                .size(),
            1u);
}

// An offline start keeps the identity an earlier start wrote.
TEST_F(HubManagerTest, FallbackKeepsTheIdentityAlreadyInTheFile) {
  LogCapture logs(log::Level::kInfo);
  clock_->SetAutoAdvance(true);
  // The existing file has no site_name and a stale URL. The fallback keeps its identity, writes
  // site_name as empty and recomputes the URL from "beta".
  dir_.Write("hub.json", R"({"hub_id":"h-7","site_id":"s-1","site_type":"home",)"
                         R"("environment":"beta","cloud_api_root_url":"old"})");
  auto manager = Manager();
  const std::string path = dir_ / "hub.json";
  ASSERT_FALSE(manager->ConfigureHubFile(path, *bus_));
  EXPECT_EQ(logs.WithMessage(path + " is present.").size(), 1u);
  EXPECT_EQ(dir_.Read("hub.json"),
            R"({"hub_id":"h-7","site_id":"s-1","site_name":"","site_type":"home",)"
            R"("environment":"beta","cloud_api_root_url":"https://api.beta.example.test"})");
}

// The parent directories do not exist, so saving fails after the relay has answered, and
// ConfigureHubFile returns the error.
TEST_F(HubManagerTest, UnwritableHubFileIsReported) {
  LogCapture logs(log::Level::kInfo);
  RelayResponder relay(bus_, [](const bus::ZentMessage&) {
    return DiagnosticsAnswer({{"Env", "prod"}});
  });
  auto manager = Manager();
  EXPECT_TRUE(manager->ConfigureHubFile(dir_ / "missing/dir/hub.json", *bus_));
  EXPECT_EQ(logs.WithPrefix("Can't save configs to file . Error : ").size(), 1u);
}

// The start-up job rewrites the hub file in the background and the token load follows Start;
// a stop during the retries returns at once and leaves the file alone.
TEST_F(HubManagerTest, StartupJobsRunInTheBackgroundAndStopPromptly) {
  {
    // Answers both kinds of request, told apart by type, so the token load and the hub-file job
    // both succeed.
    RelayResponder relay(bus_,
                         [](const bus::ZentMessage& request) -> std::optional<bus::ZentMessage> {
                           if (request.Type == kTokenRequestType) return TokenAnswer(kRelayToken);
                           return DiagnosticsAnswer({{"Env", "prod"}, {"HubId", "h-1"}});
                         });
    auto manager = Manager();
    CloudStartup startup(manager, bus_, dir_ / "hub.json");
    ASSERT_FALSE(startup.Start());
    // Real time passes here because the clock does not auto-advance. The loop polls for both
    // requests and the file, with a 10 s ceiling.
    const auto limit = std::chrono::steady_clock::now() + seconds(10);
    while ((relay.Requests() < 2 || !dir_.Exists("hub.json")) &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The file contents and request count are checked only after Stop has returned without error.
    ASSERT_FALSE(startup.Stop());
    EXPECT_EQ(dir_.Read("hub.json"),
              R"({"hub_id":"h-1","site_id":"","site_name":"","site_type":"","environment":"prod",)"
              R"("cloud_api_root_url":"https://api.example.test"})");
    // The token was cached by the start: asking for it sends nothing more.
    EXPECT_EQ(manager->CloudApiJwtToken().value(), kRelayToken);
    // Two requests in total: one for the token and one for diagnostics.
    EXPECT_EQ(RelayRequests(), 2u);
  }
  // Second part: a silent relay and a clock that does not auto-advance, so the job's first wait
  // never ends by itself.
  auto silent_bus = std::make_shared<FakeBus>();
  auto clock = std::make_shared<FakeClock>();
  auto manager =
      std::make_shared<HubManager>(silent_bus, CloudApiRootUrls{kProdUrl, kBetaUrl}, clock);
  CloudStartup startup(manager, silent_bus, dir_ / "silent.json");
  // Waits until one thread is blocked on the clock. Stop must then end that wait without the clock
  // moving, and no file appears.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  ASSERT_FALSE(startup.Stop());
  EXPECT_FALSE(dir_.Exists("silent.json"));
}

}  // namespace
}  // namespace vlbodvar::internal::hubmanager
