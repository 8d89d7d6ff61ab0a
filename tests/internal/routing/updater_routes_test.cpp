// The updater's commands on the router: which engine call each makes, the lock they share with
// the dispatcher, and the texts their failures are answered with.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/routing/routing.h"

namespace vlbodvar::internal::routing {
namespace {

using framework::router::Routing;

// Stands in for the engine: the two reporting calls record what they were asked and return the
// same configurable failure; the other overrides do nothing and succeed.
class RecordingUpdater final : public updater::Updater {
 public:
  common::Error CheckNotify(std::stop_token) override { return {}; }
  common::Error CheckUpdate(std::stop_token) override { return {}; }
  bool IsInstalled(const std::string&) override { return false; }
  common::Error ManualUpdate(const bus::ZentMessage& request) override {
    calls.push_back("manual " + request.UID);
    return failure;
  }
  // A null request is recorded as "none", and force shows up as "report forced", so the order of
  // calls can be compared as plain strings.
  common::Error PublishVersionReport(bool force, const bus::ZentMessage* request) override {
    calls.push_back(std::string(force ? "report forced " : "report ") +
                    (request ? request->UID : "none"));
    return failure;
  }
  common::Error UpdatePackage(const common::PackageName&, const bus::ZentMessage&) override {
    return {};
  }

  std::vector<std::string> calls;
  // Default-constructed, so every recorded call succeeds until a test sets it.
  common::Error failure;
};

class UpdaterRoutesTest : public ::testing::Test {
 protected:
  // The routes are built once per test from the shared recorder and locker, so the tests can
  // inspect both after sending.
  UpdaterRoutesTest() : routes_(RouteUpdater(updater_, locker_)) {}

  // The first routing whose voters all agree handles the message, as in the router. Returns
  // the reply (an error report here: the engine sends its own reports) or nullopt.
  std::optional<bus::ZentMessage> Send(const std::string& type,
                                       const std::string& service = "vlbodvar",
                                       bool* handled = nullptr) {
    // Only the topic, address and payload are filled in; each message is a command addressed to
    // this service's app topic.
    bus::Message message;
    message.Topic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
    message.Addr = std::make_shared<bus::Address>(*bus::NewAddressFromString(message.Topic));
    // The value type is "null" with an empty value, since none of these commands reads a value.
    auto envelope = bus::NewMessage(type, service, "null", bus::ZentValue());
    // A fixed UID lets the recorder's entries be checked as "uid-1".
    envelope.UID = "uid-1";
    message.Payload = std::make_shared<bus::ZentMessage>(envelope);
    // Cleared first, so a caller that passes true in can tell whether any routing accepted the
    // message.
    if (handled) *handled = false;
    for (const Routing& routing : routes_) {
      bool accepted = true;
      // The && stops asking the remaining voters once one refuses, as in the router.
      for (const auto& voter : routing.voters) accepted = accepted && voter->Vote(message);
      // A refused routing is skipped and the next one is tried; only the first routing accepted by
      // all its voters runs.
      if (!accepted) continue;
      if (handled) *handled = true;
      auto reply = routing.handler->Handle(message);
      // A handler that answers nothing, or answers without a payload, counts as no reply.
      if (!reply || !reply->Payload) return std::nullopt;
      return *reply->Payload;
    }
    // No routing accepted the message.
    return std::nullopt;
  }

  // Also checks that the reply is an error report; a reply without properties gives an empty text.
  static std::string ErrorText(const bus::ZentMessage& m) {
    EXPECT_EQ(m.Type, "evt.error.report");
    return m.Properties ? m.Properties->at("msg") : "";
  }

  std::shared_ptr<RecordingUpdater> updater_ = std::make_shared<RecordingUpdater>();
  std::shared_ptr<locker::OperationLocker> locker_ = std::make_shared<locker::OperationLocker>();
  std::vector<Routing> routes_;
};

TEST_F(UpdaterRoutesTest, EachCommandMakesItsEngineCallAndAnswersNothingOfItsOwn) {
  EXPECT_EQ(Send("cmd.app.check_updates"), std::nullopt);
  EXPECT_EQ(Send("cmd.app.get_version"), std::nullopt);
  EXPECT_EQ(Send("cmd.gateway.software_update"), std::nullopt);
  // The order follows the order the commands were sent: check_updates forces a report, get_version
  // asks for a plain one, and software_update starts a manual update.
  EXPECT_EQ(updater_->calls,
            (std::vector<std::string>{"report forced uid-1", "report uid-1", "manual uid-1"}));
  // Every way out released the lock.
  EXPECT_FALSE(locker_->Lock(bus::Message{}));
}

TEST_F(UpdaterRoutesTest, EngineFailuresAreWrappedInTheCommandsText) {
  // Every engine call now fails with this error, and each command must prefix it with its own
  // text.
  updater_->failure = common::Error("registry: schedule request message timed out");
  struct Case {
    const char* type;
    const char* text;
  };
  // A fresh Send per case; the failure stays set for all three.
  for (const Case& c : {
           Case{"cmd.app.check_updates",
                "updater: failed to check updates: registry: schedule request message timed out"},
           Case{"cmd.app.get_version",
                "updater: failed to get version: registry: schedule request message timed out"},
           Case{"cmd.gateway.software_update",
                "updater: failed to manual update: registry: schedule request message timed out"},
       }) {
    auto reply = Send(c.type);
    ASSERT_TRUE(reply) << c.type;
    EXPECT_EQ(ErrorText(*reply), c.text);
  }
  // Lock gives a false result when it takes the lock, so this shows that the failing paths also
  // left the lock free.
  EXPECT_FALSE(locker_->Lock(bus::Message{}));
}

TEST_F(UpdaterRoutesTest, LockedCommandsAreRefusedWhileAnotherOperationRuns) {
  // Takes the lock as another operation would, before any command is sent.
  ASSERT_FALSE(locker_->Lock(bus::Message{}));
  for (const char* type : {"cmd.app.check_updates", "cmd.gateway.software_update"}) {
    auto reply = Send(type);
    ASSERT_TRUE(reply) << type;
    EXPECT_EQ(ErrorText(*reply), "another operation is already running, skipping message");
  }
  // The version report needs no lock.
  EXPECT_EQ(Send("cmd.app.get_version"), std::nullopt);
  // Only the version report reached the engine; the two locked commands were refused before
  // calling it.
  EXPECT_EQ(updater_->calls, (std::vector<std::string>{"report uid-1"}));
  // Released so that the lock is left free at the end of the test.
  locker_->Unlock();
}

TEST_F(UpdaterRoutesTest, CommandsForAnotherServiceAreNotTaken) {
  // Starts as true so the first check shows that Send cleared it and no routing took the message.
  bool handled = true;
  Send("cmd.app.get_version", "tolvan", &handled);
  EXPECT_FALSE(handled);
  Send("cmd.app.check_updates", "vlbodvar", &handled);
  EXPECT_TRUE(handled);
}

}  // namespace
}  // namespace vlbodvar::internal::routing
