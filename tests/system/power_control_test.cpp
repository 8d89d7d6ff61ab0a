/*
 * Tests PowerControl's reboot and shutdown against a HeldRunner, which can hold commands and make
 * them fail, and a FakeClock, whose sleepers the tests count and advance. RebootHub returns while
 * its reboot command still runs, then sleeps kForcedRebootDelay on the clock before running a
 * forced reboot; destroying the PowerControl waits for that work and ends the wait. Because all of
 * this happens in the background, each test waits on WaitStarted or WaitForSleepers before it
 * checks the commands or the logs.
 */
#include "system/power_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_executor.h"
#include "support/log_capture.h"

namespace vlbodvar::system {
namespace {

using Call = std::vector<std::string>;
using namespace std::chrono_literals;

const Call kReboot{"sudo", "/sbin/reboot"};
const Call kForcedReboot{"sudo", "/sbin/reboot", "-f"};
const Call kShutdown{"sudo", "/sbin/shutdown"};

// A runner whose commands can be held until the test lets them finish, and that tells when a
// command has been started.
class HeldRunner {
 public:
  HeldRunner() {
    // Each command is recorded and its waiters are woken before it blocks while hold_ is set. One
    // cv_ serves both the tests waiting for starts and the held commands, so notify_all is needed.
    executor.SetResponder([this](const Call& call) {
      std::unique_lock lock(mu_);
      started_.push_back(call);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      // failing_ is read only once the command is let go, so Fail called after Hold but before
      // Release still fails the held command, as ShutdownRunsInTheBackground relies on.
      return command::Output{"", failing_ ? common::Error("exit status 1") : common::Error()};
    });
  }
  // Lets any command still held at the end go, so no background task stays blocked on the runner.
  ~HeldRunner() { Release(); }

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void Fail() {
    std::lock_guard lock(mu_);
    failing_ = true;
  }
  // Waits (bounded) until `count` commands have started.
  bool WaitStarted(size_t count) {
    std::unique_lock lock(mu_);
    // Gives false after 10s rather than hanging the test when too few commands start.
    return cv_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
  }
  std::vector<Call> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  testing::FakeExecutor executor;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> started_;
  bool hold_ = false;
  bool failing_ = false;
};

class PowerControlTest : public ::testing::Test {
 protected:
  HeldRunner runner_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  // power_ is declared after runner_ and clock_, so it is built from them and destroyed before
  // them; tests reset it to end its background work before they check.
  std::unique_ptr<PowerControl> power_ = std::make_unique<PowerControl>(runner_.executor, clock_);
};

TEST_F(PowerControlTest, RebootReturnsAtOnceAndForcesTheRebootTwoMinutesLater) {
  runner_.Hold();
  power_->RebootHub();  // returns while the reboot command still runs
  ASSERT_TRUE(runner_.WaitStarted(1));
  EXPECT_EQ(runner_.Started(), std::vector<Call>{kReboot});
  runner_.Release();

  // The reboot task must be asleep on the fake clock before time is moved, or the advance could
  // come before it sleeps.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  // At one second short of the delay the task must still be a sleeper, and only the plain reboot
  // has run.
  clock_->Advance(kForcedRebootDelay - 1s);
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(runner_.Started().size(), 1u);
  clock_->Advance(1s);
  ASSERT_TRUE(runner_.WaitStarted(2));
  EXPECT_EQ(runner_.Started(), (std::vector<Call>{kReboot, kForcedReboot}));
  EXPECT_EQ(kForcedRebootDelay, 120s);
}

TEST_F(PowerControlTest, FailedRebootsAreLoggedOnceAtOnceAndOnceAfterTheForcedAttempt) {
  testing::LogCapture logs;
  runner_.Fail();
  power_->RebootHub();
  ASSERT_TRUE(runner_.WaitStarted(1));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  power_.reset();  // waits for the first task; the stop ends the forced wait
  const auto failures = logs.WithMessage("The host can't be rebooted .Err :exit status 1");
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(logs.WithMessage("Rebooting the host").size(), 1u);

  power_ = std::make_unique<PowerControl>(runner_.executor, clock_);
  // The runner is shared with the first round, which ran one reboot; with auto-advance the forced
  // wait ends at once, so 3 started means 1 + the new reboot + its forced reboot.
  clock_->SetAutoAdvance(true);
  power_->RebootHub();
  ASSERT_TRUE(runner_.WaitStarted(3));
  power_.reset();
  EXPECT_EQ(logs.WithMessage(" Normal reboot didn't succeed . Executing FORCE reboot").size(), 1u);
  // Three failures are logged: the first reboot, the second reboot and the forced reboot.
  EXPECT_EQ(logs.WithMessage("The host can't be rebooted .Err :exit status 1").size(), 3u);
}

TEST_F(PowerControlTest, StopCancelsAPendingForcedReboot) {
  power_->RebootHub();
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  power_.reset();
  // The PowerControl is reset before any advance, so the pending forced reboot never runs.
  EXPECT_EQ(runner_.Started(), std::vector<Call>{kReboot});
}

TEST_F(PowerControlTest, TwoRebootsStartTwoForcedRebootTimers) {
  power_->RebootHub();
  power_->RebootHub();
  ASSERT_TRUE(clock_->WaitForSleepers(2));
  // A single advance ends both timers; 4 = two plain reboots + two forced ones.
  clock_->Advance(kForcedRebootDelay);
  ASSERT_TRUE(runner_.WaitStarted(4));
  const auto started = runner_.Started();
  EXPECT_EQ(std::count(started.begin(), started.end(), kForcedReboot), 2);
}

TEST_F(PowerControlTest, ShutdownRunsInTheBackground) {
  testing::LogCapture logs;
  runner_.Hold();
  power_->ShutdownHub();
  ASSERT_TRUE(runner_.WaitStarted(1));
  EXPECT_EQ(runner_.Started(), std::vector<Call>{kShutdown});
  runner_.Fail();
  runner_.Release();
  power_.reset();
  EXPECT_EQ(logs.WithMessage("Shutting down the host").size(), 1u);
  EXPECT_EQ(logs.WithMessage("The host can't shutdown .Err :exit status 1").size(), 1u);
  // Shutdown starts no timer on the clock.
  EXPECT_EQ(clock_->Sleeps(), 0);
}

}  // namespace
}  // namespace vlbodvar::system
