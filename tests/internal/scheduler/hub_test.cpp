/*
 * Tests the hub's Info, which asks the sky relay for its diagnostics over the fake bus and waits
 * for the answer whose correlation id is its request's UID. The answer is turned into a hub
 * record, with the beta or the production cloud root chosen from the environment, and a successful
 * record is kept for the hub's life. When the relay cannot be asked, or answers with something
 * unusable, the record is read from the info file instead. Failures and stops are not kept, and
 * callers that arrive while a request is pending share its outcome.
 */
#include "internal/scheduler/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "scheduler_fixture.h"
#include "support/fake_bus.h"
#include "support/log_capture.h"

namespace vlbodvar::internal::scheduler {
namespace {

using testing::FakeBus;
using testing::LogCapture;
using testing::TempDir;
using testing_support::SettingsWith;

// INFO is a placeholder that SetUp replaces with the path of the info file in a temporary
// directory.
constexpr const char* kSettings = R"({
  "info_file": "INFO",
  "cloud_api_root_url_prod": "https://api.example.test",
  "cloud_api_root_url_beta": "https://api.beta.example.test"})";

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string live = kSettings;
    // Replaces the four characters of the placeholder with the path.
    live.replace(live.find("INFO"), 4, info_dir_ / "hub.json");
    settings_ = SettingsWith(conf_, work_, live);
    ASSERT_TRUE(settings_);
    // A fresh hub per test, so nothing cached carries over between tests.
    hub_ = NewHub(bus_, *settings_);
  }

  // Calls Info while the relay answers the request with `answer` (its correlation id set).
  common::Result<framework::hub::Info> InfoAnsweredWith(bus::ZentMessage answer) {
    // Counting the messages sent before lets this helper also wait for a request sent after
    // earlier ones.
    const size_t before = bus_->SentMessages().size();
    // Info blocks until the relay answers, so it runs on another thread while this one supplies
    // the answer.
    auto pending = std::async(std::launch::async, [&] { return hub_->Info(); });
    EXPECT_TRUE(bus_->WaitForSent(before + 1));
    const auto request = bus_->SentMessages().back().msg;
    // The hub matches the answer to its request through this id; without it the answer would not
    // be taken.
    answer.CorrelationID = request.UID;
    bus_->Inject(kOwnResponseTopic, answer);
    return pending.get();
  }

  static bus::ZentMessage Diagnostics(const common::Json& value) {
    return bus::NewObjectMessage("evt.skyrelay.diagnostics_report", kSkyRelayService, value);
  }

  TempDir conf_;
  TempDir work_;
  TempDir info_dir_;
  std::shared_ptr<FakeBus> bus_ = std::make_shared<FakeBus>();
  std::unique_ptr<config::Service> settings_;
  HubPtr hub_;
};

TEST_F(HubTest, AsksTheRelayOnceAndKeepsItsAnswer) {
  // Keys are accepted in any letter case, and SiteName stays empty when the report has no such
  // key.
  auto info = InfoAnsweredWith(Diagnostics(common::Json{{"hubid", "00a1b2c3d4e5f607"},
                                                        {"SITEID", "site-1"},
                                                        {"siteType", "home"},
                                                        {"Env", "beta"},
                                                        {"BackendVersion", 3},
                                                        {"ConnectionState", "up"}}));
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->HubID, "00a1b2c3d4e5f607");
  EXPECT_EQ(info->SiteID, "site-1");
  EXPECT_EQ(info->SiteType, "home");
  EXPECT_EQ(info->SiteName, "");
  EXPECT_EQ(info->Environment, "beta");
  // The environment "beta" selects the beta root from the settings.
  EXPECT_EQ(info->CloudAPIRootURL, "https://api.beta.example.test");

  const auto sent = bus_->SentMessages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1");
  EXPECT_EQ(sent[0].msg.Type, "cmd.skyrelay.get_diagnostics");
  EXPECT_EQ(sent[0].msg.Service, "skyrelay");
  EXPECT_EQ(sent[0].msg.ValueType, "string");
  EXPECT_EQ(sent[0].msg.GetStringValue().value_or(""), "full");
  // The relay is told to answer on this service's own response topic, where Inject delivers the
  // answer.
  EXPECT_EQ(sent[0].msg.ResponseToTopic, "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:1");
  EXPECT_FALSE(sent[0].msg.Properties.has_value() && !sent[0].msg.Properties->empty());
  // The queue that held the pending request is removed once the answer has arrived.
  EXPECT_EQ(bus_->ChannelCount(), 0u);  // the request's queue is gone

  // Cached for the life of the process: no second request, the same record.
  auto again = hub_->Info();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *info);
  EXPECT_EQ(bus_->SentMessages().size(), 1u);
}

TEST_F(HubTest, OnlyExactlyBetaSelectsTheBetaRoot) {
  // Key case does not matter, but the environment value must be exactly "beta"; "Beta" gets the
  // production root.
  auto info = InfoAnsweredWith(Diagnostics(common::Json{{"HubId", "1"}, {"Env", "Beta"}}));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->CloudAPIRootURL, "https://api.example.test");
}

TEST_F(HubTest, FallsBackToTheInfoFileWhenTheRelayCannotBeAsked) {
  // The file's own keys, HUB_ID and environment, are read as the record stands.
  info_dir_.Write("hub.json", R"({"HUB_ID":"0000000000000abc","environment":"prod"})");
  bus_->FailPublishes(common::Error("not connected"));
  LogCapture logs(log::Level::kDebug);
  auto info = hub_->Info();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->HubID, "0000000000000abc");
  EXPECT_EQ(info->CloudAPIRootURL, "");  // the file's record as it stands
  const auto warnings = logs.WithMessage("hub: request diagnostics");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "warning");
  // The publish failure is wrapped in the request's text, and the fallback is logged as a warning.
  EXPECT_EQ(warnings[0]["error"], "failed to send get diagnostics: publishing failed");
  EXPECT_EQ(logs.WithMessage("hub: loaded hub '0000000000000abc' info").size(), 1u);

  // What was loaded is kept, even when the file changes later.
  info_dir_.Write("hub.json", R"({"hub_id":"changed"})");
  EXPECT_EQ(hub_->Info()->HubID, "0000000000000abc");
  EXPECT_EQ(bus_->SentMessages().size(), 1u);
}

TEST_F(HubTest, NothingIsCachedWhileNeitherSourceWorks) {
  bus_->FailPublishes(common::Error("not connected"));
  auto info = hub_->Info();
  ASSERT_FALSE(info.ok());
  // rfind at position zero checks that the error message begins with the file loader's text,
  // whatever follows.
  EXPECT_EQ(info.error().Message().rfind(
                "info loader: failed to load info file at path " + (info_dir_ / "hub.json"), 0),
            0u)
      << info.error().Message();
  EXPECT_FALSE(hub_->Info().ok());
  // The failed call was not cached, so the second call tried the relay again.
  EXPECT_EQ(bus_->SentMessages().size(), 2u);  // asked again

  // Once the file is there, it is read and kept.
  info_dir_.Write("hub.json", R"({"hub_id":"0000000000000def"})");
  // With the file now present, the fallback succeeds and its record is kept.
  EXPECT_EQ(hub_->Info().value_or({}).HubID, "0000000000000def");
}

TEST_F(HubTest, CallersWaitingForAFailedRequestShareItsFailure) {
  auto first = std::async(std::launch::async, [&] { return hub_->Info(); });
  ASSERT_TRUE(bus_->WaitForSent(1));
  auto second = std::async(std::launch::async, [&] { return hub_->Info(); });
  // Let the second caller queue behind the first one's request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The relay refuses with an error report, and with no info file written the fallback fails as
  // well.
  auto refusal = bus::NewNullMessage("evt.error.report", kSkyRelayService);
  refusal.CorrelationID = bus_->SentMessages().back().msg.UID;
  bus_->Inject(kOwnResponseTopic, refusal);
  EXPECT_FALSE(first.get().ok());
  EXPECT_FALSE(second.get().ok());
  // Both callers were served by the single request.
  EXPECT_EQ(bus_->SentMessages().size(), 1u);
  // A later call asks again.
  bus_->FailPublishes(common::Error("not connected"));
  EXPECT_FALSE(hub_->Info().ok());
  EXPECT_EQ(bus_->SentMessages().size(), 2u);
}

TEST_F(HubTest, UnusableAnswersFallBackToTheFile) {
  info_dir_.Write("hub.json", R"({"hub_id":"from-file"})");
  struct Case {
    const char* what;
    bus::ZentMessage answer;
  };
  const std::vector<Case> cases = {
      {"a field of the wrong type", Diagnostics(common::Json{{"HubId", 12}})},
      {"a value that is no object",
       bus::NewStringMessage("evt.skyrelay.diagnostics_report", kSkyRelayService, "broken")},
      {"an error report",
       bus::NewStringMessage("evt.error.report", kSkyRelayService, "unknown command")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new hub per case, so a record cached in one case cannot answer the next.
    hub_ = NewHub(bus_, *settings_);
    auto info = InfoAnsweredWith(c.answer);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    EXPECT_EQ(info->HubID, "from-file");
  }
}

}  // namespace
}  // namespace vlbodvar::internal::scheduler

namespace vlbodvar::internal::scheduler {
namespace {

// A stop during the wait for the relay returns a stop error at once: the hub does not fall back to
// the file, even though it exists, and keeps nothing.
TEST_F(HubTest, AStopEndsTheWaitForTheRelayAtOnceAndKeepsNothing) {
  info_dir_.Write("hub.json", R"({"hub_id":"0000000000000abc"})");
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return hub_->Info(stop.get_token()); });
  ASSERT_TRUE(bus_->WaitForSent(1));
  stop.request_stop();
  auto stopped = pending.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Message(), "hub: stopped while waiting for the relay");
  // The pending request's queue is removed on the stop as well.
  EXPECT_EQ(bus_->ChannelCount(), 0u);
  // Neither the file nor the stop was kept: the next call asks the relay again.
  auto info = InfoAnsweredWith(Diagnostics(common::Json{{"hubid", "00a1b2c3d4e5f607"}}));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->HubID, "00a1b2c3d4e5f607");
}

}  // namespace
}  // namespace vlbodvar::internal::scheduler
