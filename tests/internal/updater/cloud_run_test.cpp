/*
 * Runs a whole unattended update against the real registry. SetUp loads a config with the latest
 * strategy, builds and starts the registry, then starts a thread that plays the cloud. That thread
 * watches the request topic and, for each new manifest request, builds a report holding kManifest.
 * It feeds the report to the registry's routes as the bus would. The test then checks the messages
 * sent, the update and version reports, the package commands run and the deferred self-upgrade.
 */
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "framework/event/event.h"
#include "internal/registry/registry.h"
#include "updater_fixture.h"

namespace vlbodvar::internal::updater {
namespace {

// The program's own package, a package with critical and latest offers, a hidden install with a
// package path, an uninstall, and a package whose disallowed_vessas list names "1v0".
constexpr const char* kManifest = R"({"packages": [
  {"name": "vlbodvar", "updates": {"latest": "3.0"}},
  {"name": "alpha", "updates": {"critical": "1.5", "latest": "2.0"}},
  {"name": "bravo", "updates": {"latest": "1.0", "latest_path": "pool/bravo_1.0.deb"},
   "directive": "install", "hidden": true},
  {"name": "old", "directive": "uninstall"},
  {"name": "other-model", "updates": {"latest": "1.0"}, "directive": "install",
   "disallowed_vessas": ["1v0"]}
]})";

// The real registry between the engine and a cloud that answers every manifest request with
// kManifest, as its report arrives on the bus.
class CloudRunTest : public UpdaterTest {
 protected:
  void SetUp() override {
    conf_.Write("config.json", R"({"registry": {"auto_update_strategy": "latest",
                                                "refresh_timeout": "10s"}})");
    ASSERT_FALSE(settings_->Load());
    auto registry = registry::NewRegistry(events_, bus_, *settings_, work_ / "", clock_);
    ASSERT_TRUE(registry) << registry.error().Message();
    registry_under_test_ = *registry;
    Start(registry_under_test_);
    cloud_ = std::jthread([this](std::stop_token stop) { AnswerRequests(stop); });
  }
  // Resetting the jthread requests stop and joins the cloud thread before the bus and registry it
  // uses are destroyed.
  void TearDown() override { cloud_ = {}; }

  void AnswerRequests(std::stop_token stop) {
    size_t answered = 0;
    while (!stop.stop_requested()) {
      // When there is no unanswered request, waits up to 20ms for one more sent message and then
      // checks for a stop again, so the thread never blocks past a stop request.
      if (bus_->SentTo(registry::kRequestTopic).size() <= answered) {
        bus_->WaitForSent(bus_->SentMessages().size() + 1, 20ms);
        continue;
      }
      ++answered;
      auto report = bus::NewMessageFromBytes(
          std::string(R"({"type":"evt.manifest.report","serv":"hub_update_registry",)") +
          R"("val_t":"object","val":)" + kManifest + R"(,"ver":"1","uid":"m)" +
          std::to_string(answered) + R"("})");
      bus::Message message;
      message.Topic = registry::kReportTopic;
      message.Addr =
          std::make_shared<bus::Address>(*bus::NewAddressFromString(registry::kReportTopic));
      message.Payload = std::make_shared<bus::ZentMessage>(*report.message);
      // A route handles the message only if every one of its voters accepts it, as a bus dispatch
      // would.
      for (const auto& route : registry_under_test_->Route()) {
        bool accepted = true;
        for (const auto& voter : route.voters) accepted = accepted && voter->Vote(message);
        if (accepted) route.handler->Handle(message);
      }
    }
  }

  std::shared_ptr<framework::event::Manager> events_ = framework::event::NewManager();
  std::shared_ptr<registry::Registry> registry_under_test_;
  std::jthread cloud_;
};

TEST_F(CloudRunTest, AnUnattendedRunGoesFromTheManifestToTheExactCommandsAndBothReports) {
  Installed({{"vlbodvar", "2.0"}, {"alpha", "1.0"}, {"old", "0.1"}});

  // CheckUpdate returns a falsy error when the run succeeds.
  EXPECT_FALSE(updater_->CheckUpdate());

  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& s : bus_->SentMessages()) {
    // Progress messages vary with timing, so only the other types are compared.
    if (s.msg.Type != kProgressType) sent.emplace_back(s.topic, s.msg.Type);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {registry::kRequestTopic, "cmd.manifest.get_report"},
                      {kEventTopic, kUpdateReportType},
                      {kEventTopic, kUpdateReportType},
                      {kEventTopic, kVersionReportType}}));
  EXPECT_EQ(
      Reports(kUpdateReportType),
      (std::vector<common::Json>{Report("planned", 4, 0, 0, ""), Report("executed", 0, 3, 0, "")}));
  // alpha goes through apt at its latest version, old is purged, and the program's own package is
  // absent because it is deferred.
  EXPECT_EQ(runner_.Calls(),
            (std::vector<Call>{AptUpdate(), AptInstall("alpha=2.0"), Purge("old")}));
  // bravo has a latest_path, so it goes through the installer with that path instead of apt.
  EXPECT_EQ(installer_->calls, std::vector<std::string>{"bravo pool/bravo_1.0.deb"});

  // The version report came from the stored manifest, without asking the cloud again.
  const common::Json expected = common::Json::parse(R"([
    {"name":"alpha","status":"install ok installed","ver":"1.0","update_ver":"2.0","hidden":false},
    {"name":"bravo","status":"not installed","ver":"","update_ver":"1.0","hidden":true},
    {"name":"old","status":"install ok installed","ver":"0.1","update_ver":"","hidden":false},
    {"name":"vlbodvar","status":"install ok installed","ver":"2.0","update_ver":"3.0","hidden":false}
  ])");
  // The rows are ordered by name, and other-model, barred for this hub's model, does not appear.
  EXPECT_EQ(Reports(kVersionReportType).at(0), expected);

  // The program's own package last, in the background.
  ASSERT_EQ(background_.size(), 1u);
  // Running the deferred job performs the self-upgrade to 3.0, and the exit counter shows the
  // process is then asked to exit once.
  background_[0]();
  EXPECT_EQ(runner_.Calls().back(),
            (Call{"sudo", "-n", "/usr/share/veltro/vlbodvar/self-upgrade", "-v=3.0"}));
  EXPECT_EQ(exits_, 1);
}

}  // namespace
}  // namespace vlbodvar::internal::updater
