// The dispatcher's operation lock, its waits and its stop.
#include "handler/zent_cmd_handler.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher_fixture.h"

namespace vlbodvar::handler::dispatcher_test {
namespace {

using namespace std::chrono_literals;

// While a change holds the lock, status and ping are answered, a change that may not wait is
// skipped silently, and the holder releases the lock when its time is up.
TEST_F(DispatcherTest, LockFreeCommandsAreServedWhileTheLockIsHeld) {
  Start();
  HoldLock();
  EXPECT_EQ(logs_.WithMessage("Test started").size(), 1u);
  const std::string skipped = Send(AppCtrl("bexmo", "restart"));
  ASSERT_TRUE(AwaitLogged(kSkipped, 1));
  const std::string status = Send(AppCtrl("bexmo", "status"));
  const std::string ping = SendPing();
  auto answer = Answer(status);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msg.GetStrMapValue().value().at("app_status"), "active");
  ASSERT_TRUE(Answer(ping));
  EXPECT_FALSE(Answer(skipped, 0ms));
  EXPECT_TRUE(logs_.WithMessage("Test completed").empty());

  clock_->Advance(5s);
  ASSERT_TRUE(AwaitLogged("Test completed", 1));
  const std::string after = Send(AppCtrl("bexmo", "restart"));
  ASSERT_TRUE(Answer(after)) << "the lock is free again";
  EXPECT_EQ(SudoRuns(),
            (std::vector<Call>{Systemctl("status", "bexmo"), Systemctl("restart", "bexmo"),
                               Systemctl("status", "bexmo")}));
}

// Changes that ask to wait run one after another in the order they came, after the holder.
TEST_F(DispatcherTest, BlockingChangesRunInArrivalOrder) {
  Start();
  HoldLock();
  std::vector<std::string> uids;
  std::vector<Call> expected;
  for (int i = 0; i < 16; ++i) {
    const std::string app = "app" + std::to_string(100 + i);
    uids.push_back(Send(AppCtrl(app, "restart", /*blocking=*/true)));
    expected.push_back(Systemctl("restart", app));
    expected.push_back(Systemctl("status", app));
  }
  // A status query answered now shows the reader has queued all of them for the lock.
  ASSERT_TRUE(Answer(Send(AppCtrl("bexmo", "status"))));
  EXPECT_EQ(SudoRuns().size(), 1u) << "no change ran while the lock was held";
  clock_->Advance(5s);
  for (const auto& uid : uids) ASSERT_TRUE(Answer(uid));
  EXPECT_EQ(SudoRuns(1), expected);
}

// The line of waiting changes is the locker's, capped at 32; beyond it a change is skipped like
// one that may not wait, and a flood of them adds no more threads than the waiters it keeps.
TEST_F(DispatcherTest, WaitingChangesAreCappedAndAFloodCreatesBoundedThreads) {
  Start();
  HoldLock();
  const size_t threads = ThreadCount();
  std::vector<std::string> uids;
  for (int i = 0; i < 2000; ++i) {
    uids.push_back(Send(AppCtrl("app" + std::to_string(1000 + i), "restart", true)));
  }
  ASSERT_TRUE(AwaitLogged(kSkipped, 2000 - kMaxLockWaiters));
  EXPECT_EQ(locker_.Waiters(), kMaxLockWaiters);
  EXPECT_LE(ThreadCount(), threads + kMaxLockWaiters + kWorkers);
  clock_->Advance(5s);
  for (size_t i = 0; i < kMaxLockWaiters; ++i) ASSERT_TRUE(Answer(uids[i])) << i;
  EXPECT_FALSE(Answer(uids[kMaxLockWaiters], 0ms));
  // Every one of the first 32 ran, in order, and nothing else changed.
  const auto runs = SudoRuns(0);
  size_t restarts = 0;
  for (const auto& run : runs) {
    if (run[2] != "restart") continue;
    EXPECT_EQ(run[3], "app" + std::to_string(1000 + restarts));
    ++restarts;
  }
  EXPECT_EQ(restarts, kMaxLockWaiters);
  EXPECT_EQ(logs_.WithMessage(kSkipped).size(), 2000 - kMaxLockWaiters);
}

// A handling that throws is caught by the crash guard and releases the lock it held.
TEST_F(DispatcherTest, CrashInAHandlingReleasesTheLock) {
  Start();
  fx_.hook = [](const Call& call) {
    if (call.size() > 2 && call[2] == "restart") throw std::runtime_error("tool exploded");
  };
  const std::string crashed = Send(AppCtrl("bexmo", "restart"));
  ASSERT_TRUE(
      AwaitLogged(" Zent msg routes has CRASHED. Error : std::runtime_error: tool exploded", 1));
  EXPECT_FALSE(Answer(crashed, 0ms));
  fx_.hook = nullptr;
  // It waits for the lock, so it runs only if the crashed handling released it.
  const std::string next = Send(AppCtrl("bexmo", "stop", /*blocking=*/true));
  ASSERT_TRUE(Answer(next)) << "the lock was released";
}

// The uninstall grace runs on the clock: nothing is removed until it has passed.
TEST_F(DispatcherTest, UninstallWaitsTheGraceOnTheClock) {
  Start();
  const std::string uid = Send(AppCtrl("lumra", "uninstall"));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(bus_->SentTo("pt:j1/mt:cmd/rt:app/rn:lmr/ad:1").size(), 1u);
  EXPECT_EQ(bus_->SentTo("pt:j1/mt:cmd/rt:ad/rn:lmr/ad:1").size(), 1u);
  EXPECT_TRUE(SudoRuns().empty());
  clock_->Advance(5s);
  auto answer = Answer(uid);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->msg.GetStrMapValue().value().at("op_status"), "ok");
  EXPECT_EQ(SudoRuns(),
            (std::vector<Call>{{"sudo", "/usr/share/veltro/vlbodvar/vl-dpkg", "-P", "lumra"},
                               Systemctl("status", "lumra")}));
}

// Stop cuts the waits short (the hold, the wait for the lock) and returns once nothing is in
// flight.
TEST_F(DispatcherTest, StopEndsWaitsAndWaitsForHandlings) {
  Start();
  HoldLock();
  Send(AppCtrl("bexmo", "restart", true));
  ASSERT_TRUE(Answer(Send(AppCtrl("bexmo", "status"))));
  EXPECT_FALSE(handler_->Stop());
  EXPECT_EQ(logs_.WithMessage("Test completed").size(), 1u);
  EXPECT_EQ(SudoRuns(), std::vector<Call>{Systemctl("status", "bexmo")}) << "the waiter never ran";
  EXPECT_FALSE(locker_.Lock(Inbound(AppCtrl("x", "y")))) << "nothing kept the lock";
  locker_.Unlock();
}

// A handling that does not end within the bound makes Stop fail rather than return as if done.
TEST_F(DispatcherTest, StopReportsHandlingsStillRunningAfterTheBound) {
  Start();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  fx_.hook = [&, released](const Call& call) {
    if (call.size() > 2 && call[2] == "restart") {
      entered.set_value();
      released.wait();
    }
  };
  Send(AppCtrl("bexmo", "restart"));
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { return handler_->Stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  clock_->Advance(kStopBound);
  common::Error err = stopped.get();
  EXPECT_EQ(err.Message(), "dispatcher: 1 handlings still running after 10s");
  release.set_value();
}

// The dispatcher starts again after a stop (the runtime's reset does that).
TEST_F(DispatcherTest, StartsAgainAfterStop) {
  Start();
  ASSERT_FALSE(handler_->Stop());
  Start();
  ASSERT_TRUE(Answer(SendPing()));
  EXPECT_EQ(bus_->SentTo(kEventTopic).size(), 3u) << "two announcements and the answer";
}

}  // namespace
}  // namespace vlbodvar::handler::dispatcher_test
