#include "cmd/service_manager_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace vlbodvar::cmd {
namespace {

using namespace std::chrono_literals;

// Records what the link sends, in order.
class SentStates {
 public:
  ServiceManagerNotify Notify() {
    return [this](std::string_view state) {
      std::lock_guard lock(mutex_);
      states_.emplace_back(state);
    };
  }
  std::vector<std::string> States() const {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> states_;
};

TEST(ServiceManagerLink, WithoutWatchdogSendsReadinessAndStoppingOnly) {
  SentStates sent;
  auto clock = std::make_shared<testing::FakeClock>();
  ServiceManagerLink link(sent.Notify(), std::nullopt, clock);
  ASSERT_FALSE(link.Start());
  clock->Advance(1h);
  ASSERT_FALSE(link.Stop());
  EXPECT_EQ(sent.States(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  EXPECT_EQ(clock->Sleeps(), 0);
}

// Waits (in real time, bounded) until the pinger has asked the clock for its `count`th sleep:
// then it has sent its pings so far and blocks until the clock moves.
bool WaitForSleeps(const testing::FakeClock& clock, int count) {
  for (int i = 0; i < 10000 && clock.Sleeps() < count; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  return clock.Sleeps() == count;
}

TEST(ServiceManagerLink, PingsTheWatchdogAtHalfItsIntervalUntilStopped) {
  SentStates sent;
  auto clock = std::make_shared<testing::FakeClock>();
  ServiceManagerLink link(sent.Notify(), 30s, clock);
  ASSERT_FALSE(link.Start());
  // The first ping goes out at once; each later one 15 s after the one before.
  ASSERT_TRUE(WaitForSleeps(*clock, 1));
  EXPECT_EQ(sent.States(), (std::vector<std::string>{"READY=1", "WATCHDOG=1"}));
  clock->Advance(14s);
  EXPECT_EQ(clock->Sleeps(), 1);
  clock->Advance(1s);
  ASSERT_TRUE(WaitForSleeps(*clock, 2));
  clock->Advance(15s);
  ASSERT_TRUE(WaitForSleeps(*clock, 3));
  EXPECT_EQ(sent.States(),
            (std::vector<std::string>{"READY=1", "WATCHDOG=1", "WATCHDOG=1", "WATCHDOG=1"}));
  EXPECT_EQ(clock->Slept(), 45s);

  // Stop ends the pinger without waiting out its sleep; no ping follows the stopping notice.
  ASSERT_FALSE(link.Stop());
  clock->Advance(1h);
  const auto states = sent.States();
  ASSERT_EQ(states.size(), 5u);
  EXPECT_EQ(states.back(), "STOPPING=1");
}

// The environment systemd gives a unit's main process decides whether the watchdog is on.
TEST(ServiceManagerEnvironment, TakesTheWatchdogIntervalOnlyWhenItIsMeantForThisProcess) {
  const std::string own_pid = std::to_string(getpid());
  struct Case {
    const char* usec;
    std::string pid;  // empty: WATCHDOG_PID unset
    std::optional<common::Clock::Duration> interval;
  };
  const Case cases[] = {
      {nullptr, "", std::nullopt},
      {"20000000", "", common::Clock::Duration(20s)},
      {"20000000", own_pid, common::Clock::Duration(20s)},
      {"20000000", "1", std::nullopt},  // another process's watchdog
      {"0", "", std::nullopt},
      {"soon", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec ? c.usec : "(unset)");
    if (c.usec) {
      setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      unsetenv("WATCHDOG_USEC");
    }
    if (c.pid.empty()) {
      unsetenv("WATCHDOG_PID");
    } else {
      setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    EXPECT_EQ(ReadServiceManagerEnvironment().watchdog_interval, c.interval);
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace vlbodvar::cmd
