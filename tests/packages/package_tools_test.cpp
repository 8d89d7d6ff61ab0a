/*
 * Checks that PackageTools lets only one package tool run at a time. FakeExecutor stands in for
 * running commands, and a responder installed on it shapes each test. LockLikeDpkg fails any run
 * that overlaps another, as dpkg's lock does. Gate holds the first run until released, so tests
 * can watch other runs wait. While one run is held, tests also observe deadlines, stop requests,
 * and Hold turns that span several runs.
 */
#include "packages/package_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/fake_executor.h"

namespace vlbodvar::packages {
namespace {

using namespace std::chrono_literals;
using testing::FakeExecutor;
using Call = FakeExecutor::Call;

// A runner that behaves like dpkg's lock: a tool started while another runs fails at once.
class LockLikeDpkg {
 public:
  // Plain and stoppable runs both go through Enter, so either kind counts toward an overlap.
  explicit LockLikeDpkg(FakeExecutor& executor) {
    executor.SetResponder([this](const Call&) { return Enter(); });
    executor.SetStopResponder([this](const Call&, std::stop_token) { return Enter(); });
  }
  int overlaps() const { return overlaps_; }

 private:
  command::Output Enter() {
    // fetch_add returns the previous count, so anything above zero means another run was already
    // inside; the newcomer backs out and fails the way dpkg does when its lock is taken.
    if (running_.fetch_add(1) > 0) {
      ++overlaps_;
      running_.fetch_sub(1);
      return {"E: Could not get lock /var/lib/dpkg/lock-frontend\n",
              common::Error("exit status 100")};
    }
    // Long enough for the other threads to try their luck while this one runs.
    std::this_thread::sleep_for(1ms);
    // The counter drops only after the sleep, so a run that starts during that time sees the
    // overlap.
    running_.fetch_sub(1);
    return {"done\n", {}};
  }

  std::atomic<int> running_{0};
  std::atomic<int> overlaps_{0};
};

// Holds the first run that reaches the runner until Release.
class Gate {
 public:
  explicit Gate(FakeExecutor& executor) {
    // Only the first call blocks, and waiting on cv_ releases mutex_ so later calls can pass. Each
    // reply echoes call[1], the first argument after the program; for {"sudo", "/usr/bin/dpkg",
    // ...} that gives "/usr/bin/dpkg done\n".
    executor.SetResponder([this](const Call& call) {
      std::unique_lock lock(mutex_);
      if (!first_seen_) {
        // The flag ensures set_value is called once; a second call on the same promise would
        // throw.
        first_seen_ = true;
        entered_.set_value();
        cv_.wait(lock, [this] { return released_; });
      }
      return command::Output{call[1] + " done\n", {}};
    });
  }
  void WaitUntilHeld() { entered_future_.wait(); }
  void Release() {
    {
      // Setting released_ under the mutex before notifying keeps the waiting run from missing the
      // release between its check and its wait.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool first_seen_ = false;
  bool released_ = false;
  std::promise<void> entered_;
  // entered_ is declared before this member, so it is already constructed when get_future runs.
  std::future<void> entered_future_ = entered_.get_future();
};

TEST(PackageToolsTest, NeverRunsTwoToolsAtOnce) {
  FakeExecutor executor;
  LockLikeDpkg dpkg(executor);
  PackageTools tools(executor);
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  // Even threads run without a stop token and odd ones with one. Thread 5 also starts a detached
  // tool each round, and a true result there counts as a failure. That makes 6 × 5 = 30 runs plus
  // 5 detached starts, the 35 calls expected.
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      std::stop_source stop;
      for (int round = 0; round < 5; ++round) {
        command::Output out =
            i % 2 == 0 ? tools.Run("sudo", {"/usr/bin/dpkg", "-P", "app"})
                       : tools.Run("sudo", {"-n", "/usr/bin/apt-get", "update"}, stop.get_token());
        if (out.error) ++failures;
        if (i == 5 && tools.StartDetached("sudo", {"self-upgrade"}, "/tmp/log")) ++failures;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(dpkg.overlaps(), 0);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(executor.Calls().size(), 35u);
}

TEST(PackageToolsTest, ASecondRunWaitsForTheFirstAndThenSucceeds) {
  FakeExecutor executor;
  Gate gate(executor);
  PackageTools tools(executor);
  auto first = std::async(std::launch::async, [&] {
    return tools.Run("sudo", {"/usr/bin/apt-get", "upgrade"});
  });
  gate.WaitUntilHeld();
  auto second = std::async(std::launch::async, [&] {
    return tools.Run("sudo", {"/usr/bin/dpkg", "-P", "app"});
  });
  // If the second run is still pending after 20 ms, and the executor has seen only one call, then
  // it is waiting rather than running alongside the first.
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout) << "ran beside the first";
  EXPECT_EQ(executor.Calls().size(), 1u);
  gate.Release();
  command::Output out = second.get();
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.output, "/usr/bin/dpkg done\n");
  EXPECT_FALSE(first.get().error);
  // The call order shows the second tool started only after the first one was released.
  EXPECT_EQ(executor.Calls(), (std::vector<Call>{{"sudo", "/usr/bin/apt-get", "upgrade"},
                                                 {"sudo", "/usr/bin/dpkg", "-P", "app"}}));
}

TEST(PackageToolsTest, TheWaitEndsAtTheRunsDeadlineOrItsStop) {
  FakeExecutor executor;
  Gate gate(executor);
  // The deadline function receives the program and arguments: 30 ms when the last argument is
  // "quick", otherwise an hour.
  PackageTools tools(executor, [](const std::string&, const std::vector<std::string>& arguments) {
    return arguments.back() == "quick" ? common::Duration(30ms) : common::Duration(1h);
  });
  auto first = std::async(std::launch::async, [&] {
    return tools.Run("sudo", {"/usr/bin/apt-get", "upgrade"});
  });
  gate.WaitUntilHeld();

  command::Output timed_out = tools.Run("sudo", {"-n", "/usr/bin/dpkg", "-P", "quick"});
  // The message names the tool after sudo's "-n" flag and the time it waited for the turn.
  EXPECT_EQ(timed_out.error.Message(),
            "\"/usr/bin/dpkg\" waited 30ms for another package tool run");

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] {
    return tools.Run("sudo", {"-n", "/usr/bin/apt-get", "update"}, stop.get_token());
  });
  // The stop request may land before or during the wait; either way the run ends with the same
  // message EndedByStop builds.
  stop.request_stop();
  EXPECT_EQ(stopped.get().error.Message(), command::EndedByStop("/usr/bin/apt-get").Message());

  gate.Release();
  EXPECT_FALSE(first.get().error);
  EXPECT_EQ(executor.Calls().size(), 1u) << "neither waiting run started its tool";
}

// Inside Hold, the callback's own runs go ahead while the turn is held, and runs from other
// threads wait until the callback returns; Hold hands back the callback's error, which is empty on
// success.
TEST(PackageToolsTest, AHeldTurnKeepsOtherRunsOutBetweenItsOwnRuns) {
  FakeExecutor executor;
  PackageTools tools(executor);
  std::promise<void> first_done;
  std::promise<void> go_on;
  std::future<command::Output> other;
  auto holder = std::async(std::launch::async, [&] {
    return tools.Hold("vl-installsigned", std::chrono::hours(1), {}, [&] {
      EXPECT_FALSE(tools.Run("/usr/bin/dpkg-deb", {"-f", "a.deb", "Package"}).error);
      first_done.set_value();
      go_on.get_future().wait();
      return tools.Run("sudo", {"-n", "vl-installsigned", "a.deb", "a.deb.sig"}).error;
    });
  });
  first_done.get_future().wait();
  other = std::async(std::launch::async, [&] {
    return tools.Run("sudo", {"-n", "/usr/bin/apt-get", "update"});
  });
  // The outside run stays pending while the holder is parked between its two runs.
  EXPECT_EQ(other.wait_for(20ms), std::future_status::timeout) << "ran inside the held turn";
  go_on.set_value();
  EXPECT_FALSE(holder.get());
  EXPECT_FALSE(other.get().error);
  EXPECT_EQ(executor.Calls(),
            (std::vector<Call>{{"/usr/bin/dpkg-deb", "-f", "a.deb", "Package"},
                               {"sudo", "-n", "vl-installsigned", "a.deb", "a.deb.sig"},
                               {"sudo", "-n", "/usr/bin/apt-get", "update"}}));
}

TEST(PackageToolsTest, TheRunGetsWhatIsLeftOfItsDeadlineAndTheStopAllowance) {
  FakeExecutor executor;
  PackageTools tools(executor);
  std::stop_source stop;
  EXPECT_FALSE(tools.Run("sudo", {"-n", "/usr/bin/apt-get", "update"}).error);
  EXPECT_FALSE(tools.Run("sudo", {"/usr/bin/dpkg", "-P", "x"}, stop.get_token(), 2s).error);
  const auto deadlines = executor.Deadlines();
  ASSERT_EQ(deadlines.size(), 2u);
  // Each deadline the executor receives lies at most a minute below the default for dpkg, which is
  // the time left of the run's deadline and not a fresh or longer one.
  for (const auto& deadline : deadlines) {
    EXPECT_LE(deadline, command::DefaultDeadline("sudo", {"/usr/bin/dpkg"}));
    EXPECT_GT(deadline, command::DefaultDeadline("sudo", {"/usr/bin/dpkg"}) - 1min);
  }
  // A stop allowance reaches the executor only when the run passes one; the run without it records
  // nullopt.
  EXPECT_EQ(executor.StopAllowances(),
            (std::vector<std::optional<common::Duration>>{std::nullopt, common::Duration(2s)}));
}

}  // namespace
}  // namespace vlbodvar::packages
