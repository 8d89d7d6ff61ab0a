#include "system/uninstall_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/app_manager_fixture.h"

namespace vlbodvar::system::test {
namespace {

using namespace std::chrono_literals;

// Records what happens in order: publishes, the wait, and (through the executor) the removal.
struct Recorder final : Publisher {
  common::Error PublishToTopic(const std::string& topic, const bus::ZentMessage& message) override {
    events.push_back("publish " + topic);
    messages.push_back(message);
    return fail ? common::Error("not connected") : common::Error();
  }
  std::vector<std::string> events;
  std::vector<bus::ZentMessage> messages;
  bool fail = false;
};

TEST(UninstallNoticeTest, NotifiesAppAndAdapterTopicsThenWaitsThenRemoves) {
  struct Case {
    std::string app;
    std::string bus_name;
  };
  for (const auto& c : std::vector<Case>{
           {"quarnel", "qnl"}, {"lumra", "lmr"}, {"bexmo", "bxm"}, {"hemnor", "hemnor"}}) {
    SCOPED_TRACE(c.app);
    for (bool publish_fails : {false, true}) {
      AppManagerFixture fx(R"([{"AppName":"lumra"}])");
      Recorder recorder;
      recorder.fail = publish_fails;
      fx.hook = [&recorder](const Call& call) {
        if (call.front() == "sudo") recorder.events.push_back("run " + call.back());
      };
      UninstallNotifier notifier(recorder, [&recorder](std::chrono::milliseconds d) {
        recorder.events.push_back("wait " + std::to_string(d.count()));
      });
      EXPECT_FALSE(notifier.Uninstall(fx.manager(), c.app));
      EXPECT_EQ(recorder.events,
                (std::vector<std::string>{"publish pt:j1/mt:cmd/rt:app/rn:" + c.bus_name + "/ad:1",
                                          "publish pt:j1/mt:cmd/rt:ad/rn:" + c.bus_name + "/ad:1",
                                          "wait 5000", "run " + c.app}));
      for (const auto& m : recorder.messages) {
        EXPECT_EQ(m.Type, "cmd.app.uninstall");
        EXPECT_EQ(m.Service, c.app);
        EXPECT_EQ(m.ValueType, "string");
        EXPECT_EQ(m.GetStringValue().value(), "");
      }
      EXPECT_EQ(fx.Runs(), (std::vector<Call>{{"sudo", "/usr/bin/dpkg", "-P", c.app}}));
    }
  }
}

TEST(UninstallNoticeTest, RefusalsStillNotifyButDashNamesSendNothing) {
  AppManagerFixture fx;
  Recorder recorder;
  int waits = 0;
  UninstallNotifier notifier(recorder, [&waits](std::chrono::milliseconds) { ++waits; });
  EXPECT_EQ(notifier.Uninstall(fx.manager(), "ghost").Message(), "unsafe operation is not allowed");
  EXPECT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(waits, 1);

  EXPECT_TRUE(notifier.Uninstall(fx.manager(), "-bexmo").Is(ErrInvalidAppName()));
  EXPECT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(waits, 1);
  EXPECT_TRUE(fx.Runs().empty());
}

}  // namespace
}  // namespace vlbodvar::system::test
