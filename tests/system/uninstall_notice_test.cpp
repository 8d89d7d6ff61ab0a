/*
 * Tests the uninstall notifier: it publishes an uninstall command to the app's topic and to its
 * adapter's topic, waits a five-second grace period on the fixture's fake clock, then asks the app
 * manager to remove the package. Publish failures do not change the outcome, a refused removal
 * still sends both notices, and a stop during the wait cancels the removal.
 */
#include "system/uninstall_notice.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/fake_bus.h"
#include "system/app_manager_fixture.h"

namespace vlbodvar::system::test {
namespace {

using namespace std::chrono_literals;

// The notices go out first, the removal waits the whole grace period on the clock, and a
// publish failure changes nothing.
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
      testing::FakeBus bus;
      if (publish_fails) bus.FailPublishes(common::Error("not connected"));
      UninstallNotifier notifier(bus, fx.clock());

      // Run on another thread because Uninstall blocks on the clock until the grace period has
      // passed.
      auto done = std::async(std::launch::async,
                             [&] { return notifier.Uninstall(fx.manager(), Name(c.app)); });
      ASSERT_TRUE(fx.clock()->WaitForSleepers(1));
      EXPECT_TRUE(fx.Runs().empty()) << "nothing removed during the grace period";
      // 4999 ms leaves it waiting; the last 1 ms completes exactly 5 s and lets it finish.
      fx.clock()->Advance(4999ms);
      EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
      fx.clock()->Advance(1ms);
      // Succeeds even when every publish failed.
      EXPECT_FALSE(done.get());

      const auto sent = bus.SentMessages();
      ASSERT_EQ(sent.size(), 2u);
      // The same command goes to both topics; only the resource type differs, app first and
      // adapter second.
      EXPECT_EQ(sent[0].topic, "pt:j1/mt:cmd/rt:app/rn:" + c.bus_name + "/ad:1");
      EXPECT_EQ(sent[1].topic, "pt:j1/mt:cmd/rt:ad/rn:" + c.bus_name + "/ad:1");
      for (const auto& s : sent) {
        EXPECT_EQ(s.msg.Type, "cmd.app.uninstall");
        EXPECT_EQ(s.msg.Service, c.app);
        EXPECT_EQ(s.msg.ValueType, "string");
        EXPECT_EQ(s.msg.GetStringValue().value(), "");
      }
      EXPECT_EQ(fx.Runs(),
                (std::vector<Call>{{"sudo", "/usr/share/veltro/vlbodvar/vl-dpkg", "-P", c.app}}));
    }
  }
}

TEST(UninstallNoticeTest, RefusalStillNotifies) {
  AppManagerFixture fx;
  // Auto-advance lets the sleep return at once while still recording the 5 s slept.
  fx.clock()->SetAutoAdvance(true);
  testing::FakeBus bus;
  UninstallNotifier notifier(bus, fx.clock());
  EXPECT_EQ(notifier.Uninstall(fx.manager(), Name("ghost")).Message(),
            "unsafe operation is not allowed");
  EXPECT_EQ(bus.SentMessages().size(), 2u);
  EXPECT_EQ(fx.clock()->Slept(), 5s);
  EXPECT_TRUE(fx.Runs().empty());
}

// A stop during the grace period ends the wait at once and removes nothing.
TEST(UninstallNoticeTest, StopCutsTheGraceShortAndRemovesNothing) {
  AppManagerFixture fx(R"([{"AppName":"lumra"}])");
  testing::FakeBus bus;
  UninstallNotifier notifier(bus, fx.clock());
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    return notifier.Uninstall(fx.manager(), Name("lumra"), stop.get_token());
  });
  ASSERT_TRUE(fx.clock()->WaitForSleepers(1));
  stop.request_stop();
  EXPECT_TRUE(done.get().Is(ErrUninstallCancelled()));
  EXPECT_TRUE(fx.Runs().empty());
}

}  // namespace
}  // namespace vlbodvar::system::test
