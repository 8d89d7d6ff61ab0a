#include "cmd/service_manager_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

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
  ServiceManagerLink link(sent.Notify(), std::nullopt);
  ASSERT_FALSE(link.Start());
  EXPECT_EQ(link.HeartbeatPeriod(), std::nullopt);
  link.Heartbeat();
  ASSERT_FALSE(link.Stop());
  EXPECT_EQ(sent.States(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// The runtime's loop beats at half the watchdog interval; a beat pings only between the
// readiness and the stopping notice.
TEST(ServiceManagerLink, HeartbeatsPingTheWatchdogOnlyWhileRunning) {
  SentStates sent;
  ServiceManagerLink link(sent.Notify(), 30s);
  EXPECT_EQ(link.HeartbeatPeriod(), common::Clock::Duration(15s));
  link.Heartbeat();
  ASSERT_FALSE(link.Start());
  link.Heartbeat();
  link.Heartbeat();
  ASSERT_FALSE(link.Stop());
  link.Heartbeat();
  EXPECT_EQ(sent.States(),
            (std::vector<std::string>{"READY=1", "WATCHDOG=1", "WATCHDOG=1", "STOPPING=1"}));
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
