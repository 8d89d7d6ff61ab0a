// The dispatcher's rows for signed installs and the alarm-service summary: request checks, the
// lock, the version report after an install, and who gets the summary.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handler/dispatcher_messages.h"
#include "handler/signed_install_command.h"
#include "handler/zent_cmd_handler.h"
#include "internal/locker/locker.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "system/signed_package.h"

namespace vlbodvar::handler {
namespace {

using namespace test;

using namespace std::chrono_literals;

// Checks how the dispatcher handles signed-install requests and the alarm-service summary through
// RouteZentMessage. It uses a fake installer and a fake version reporter that only record their
// calls, a fake bus, a fake clock and a real locker. Each test reads what the fakes recorded, the
// captured log lines and the bus traffic. The locker is shared with the test, so the test can take
// it first to force a skip, or take and give it back afterwards to show the handling released it.
constexpr const char* kTolvanTopic = "pt:j1/mt:cmd/rt:app/rn:tolvan/ad:1";
constexpr const char* kDeb = "https://store.test/repo/alpha_1.0_armhf.deb";
constexpr const char* kSig = "https://storage.test/packages/alpha/alpha_1.0_armhf.deb.sig";

// Records each package and signature URL pair and whether its stop token could ever be stopped,
// then returns the result the row set, so success and failure can be chosen per row.
class FakeSignedInstaller final : public system::SignedInstaller {
 public:
  common::Error DownloadInstallSigned(const std::string& package_url,
                                      const std::string& signature_url,
                                      std::stop_token stop) override {
    stoppable.push_back(stop.stop_possible());
    calls.push_back({package_url, signature_url});
    return result;
  }
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<bool> stoppable;  // per call: whether a stop could end it
  common::Error result;
};

// Records the force flag and the request UID of each report and always succeeds, so a test sees
// that a report was asked for and by which request.
class FakeVersionReporter final : public VersionReporter {
 public:
  common::Error PublishVersionReport(bool force, const bus::ZentMessage& request) override {
    reports.push_back({force, request.UID});
    return {};
  }
  std::vector<std::pair<bool, std::string>> reports;
};

class SignedInstallAndAlarmTest : public ::testing::Test {
 protected:
  SignedInstallAndAlarmTest() {
    // With auto-advance on, a wait on the clock during handling needs no step from the test.
    clock_->SetAutoAdvance(true);
    ZentCmdHandler::Collaborators c;
    c.mqtt = bus_;
    c.locker = locker_.get();
    c.signed_installer = &installer_;
    c.version_reporter = &reporter_;
    c.clock = clock_;
    handler_ = ZentCmdHandler::New(std::move(c));
  }

  // Builds an install_signed request whose value is a string map; rows that drop a key use it to
  // reach the field checks.
  static bus::ZentMessage InstallSigned(const bus::StrMap& value) {
    return bus::NewStrMapMessage(kInstallSignedCommand, "vlbodvar", value);
  }

  testing::LogCapture logs_;
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::unique_ptr<internal::locker::Locker> locker_ = internal::locker::NewLocker();
  FakeSignedInstaller installer_;
  FakeVersionReporter reporter_;
  std::shared_ptr<ZentCmdHandler> handler_;
};

TEST_F(SignedInstallAndAlarmTest, SignedInstallChecksTheRequestAndReportsVersionsOnSuccess) {
  struct Case {
    std::string name;
    bus::ZentMessage request;
    common::Error install_result;
    bool installs;
    bool reports;
    std::string error_log;
    std::string returned_error;
  };
  // A missing deb_url is both logged and returned as the outcome's error. A failed install, a
  // missing sig_url and a non-map value are only logged, and the returned error stays empty.
  const std::vector<Case> cases = {
      {"installed", InstallSigned({{"deb_url", kDeb}, {"sig_url", kSig}}), {}, true, true, "", ""},
      {"install failed", InstallSigned({{"deb_url", kDeb}, {"sig_url", kSig}}),
       common::Error("HTTP 404 Not Found when downloading x"), true, false,
       "Cannot download and install signed package.", ""},
      {"no deb_url",
       InstallSigned({{"sig_url", kSig}}),
       {},
       false,
       false,
       "Request cmd.app.install_signed val missing 'deb_url'",
       "request cmd.app.install_signed val missing 'deb_url'"},
      {"no sig_url",
       InstallSigned({{"deb_url", kDeb}}),
       {},
       false,
       false,
       "Request cmd.app.install_signed val missing 'sig_url'",
       ""},
      {"not a string map",
       bus::NewStringMessage(kInstallSignedCommand, "vlbodvar", std::string(kDeb)),
       {},
       false,
       false,
       "Request cmd.app.install_signed has value in wrong format",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installer_.calls.clear();
    installer_.stoppable.clear();
    reporter_.reports.clear();
    installer_.result = c.install_result;
    // Log lines pile up across rows, so the count is taken before routing; each row must add
    // exactly one line naming the command.
    const size_t logged = logs_.WithMessage("cmd.app.install_signed").size();

    const Outcome outcome = handler_->RouteZentMessage(Inbound(c.request), false);
    EXPECT_FALSE(outcome.response.has_value());
    EXPECT_EQ(outcome.error.Message(), c.returned_error);
    EXPECT_EQ(logs_.WithMessage("cmd.app.install_signed").size(), logged + 1);
    if (c.installs) {
      ASSERT_EQ(installer_.calls.size(), 1u);
      EXPECT_EQ(installer_.calls[0], std::make_pair(std::string(kDeb), std::string(kSig)));
      // The dispatcher's stop reaches the downloads and the install.
      EXPECT_EQ(installer_.stoppable, std::vector<bool>{true});
    } else {
      EXPECT_TRUE(installer_.calls.empty());
    }
    if (c.reports) {
      ASSERT_EQ(reporter_.reports.size(), 1u);
      // After a good install the reporter is asked for a forced report tied to the UID of the
      // request that caused it.
      EXPECT_EQ(reporter_.reports[0], std::make_pair(true, c.request.UID));
    } else {
      EXPECT_TRUE(reporter_.reports.empty());
    }
    if (!c.error_log.empty()) {
      auto lines = logs_.WithMessage(c.error_log);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().value("level", ""), "error");
      // Only the failed-install row sets a non-empty error, and its message must reach the log's
      // error field unchanged.
      if (c.install_result) {
        EXPECT_EQ(lines.back().value("error", ""), c.install_result.Message());
      }
    }
    // The dispatcher answers nothing itself; the version report is the updater's.
    EXPECT_TRUE(bus_->SentMessages().empty());
    // The lock is free again.
    EXPECT_FALSE(locker_->Lock(Inbound(c.request)));
    locker_->Unlock();
  }
}

TEST_F(SignedInstallAndAlarmTest, BothSkipWhileAnotherChangeHoldsTheLock) {
  const bus::ZentMessage holder = bus::NewNullMessage("cmd.other", "vlbodvar");
  // The holder takes the lock first, so both requests that follow must find it busy.
  ASSERT_FALSE(locker_->Lock(Inbound(holder)));
  handler_->RouteZentMessage(Inbound(InstallSigned({{"deb_url", kDeb}, {"sig_url", kSig}})), false);
  bus::ZentMessage summary = bus::NewNullMessage("cmd.tolv.get_alarm_service", "vlbodvar");
  summary.ResponseToTopic = kRspTopic;
  handler_->RouteZentMessage(Inbound(summary), false);
  // Two requests give two skip lines, while the installer and the bus see nothing.
  EXPECT_EQ(logs_.WithMessage(kSkipped).size(), 2u);
  EXPECT_TRUE(installer_.calls.empty());
  EXPECT_TRUE(bus_->SentMessages().empty());
  locker_->Unlock();
}

TEST_F(SignedInstallAndAlarmTest, SummaryGoesToTheRequesterOnly) {
  bus::ZentMessage request = bus::NewNullMessage("cmd.tolv.get_alarm_service", "vlbodvar");
  request.ResponseToTopic = kRspTopic;
  const Outcome outcome = handler_->RouteZentMessage(Inbound(request), false);
  ASSERT_TRUE(outcome.response.has_value());
  // The summary is gathered by four messages to the tolvan topic; with no replies injected, each
  // part of the answer stays null, as the JSON check below expects.
  EXPECT_EQ(bus_->SentTo(kTolvanTopic).size(), 4u);
  const auto answers = bus_->SentTo(kRspTopic);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].msg.Type, "evt.tolv.alarm_service_report");
  EXPECT_EQ(answers[0].msg.Service, "vlbodvar");
  EXPECT_EQ(answers[0].msg.ValueType, "object");
  EXPECT_EQ(answers[0].msg.CorrelationID, request.UID);
  auto bytes = answers[0].msg.SerializeToJson();
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find(R"("val":{"alarm_service":{"fireAlarm":null},"devices":null,)"
                        R"("rooms":null,"areas":null})"),
            std::string::npos)
      << *bytes;
  // Four queries plus the one answer make five messages.
  EXPECT_EQ(bus_->SentMessages().size(), 5u);

  // Without a response topic the summary is gathered and kept.
  bus_->ClearSent();
  handler_->RouteZentMessage(Inbound(bus::NewNullMessage("cmd.tolv.get_alarm_service", "x")),
                             false);
  // Without ResponseToTopic the same four queries go out but no answer is published, so the total
  // stays at four.
  EXPECT_EQ(bus_->SentTo(kTolvanTopic).size(), 4u);
  EXPECT_EQ(bus_->SentMessages().size(), 4u);
}

}  // namespace
}  // namespace vlbodvar::handler
