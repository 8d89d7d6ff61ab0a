#include "common/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace vlbodvar::common {
namespace {

using namespace std::chrono_literals;

// Holds every task it runs until released, and counts them.
struct HeldTasks {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> done{0};

  TaskRunner::Job Job() {
    return [this](std::stop_token) {
      ++started;
      released.wait();
      ++done;
    };
  }
  void WaitStarted(int count) const {
    while (started < count) std::this_thread::yield();
  }
};

// With every thread busy the line takes exactly its room; the next task is refused with an
// error that names the runner and the task, also after a bounded wait; the refused job is
// destroyed before the refusal returns, with whatever it holds.
TEST(TaskRunnerTest, BoundedThreadsAndLineRefuseWithANamedError) {
  HeldTasks held;
  TaskRunner runner("test runner", {.threads = 2, .queued = 1});
  ASSERT_FALSE(runner.Post("first", held.Job()));
  ASSERT_FALSE(runner.Post("second", held.Job()));
  held.WaitStarted(2);
  ASSERT_FALSE(runner.Post("third", held.Job()));
  EXPECT_EQ(runner.Busy(), 3u);

  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watched = owned;
  Error refused = runner.Post("fourth", [owned = std::move(owned)](std::stop_token) {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "test runner: cannot run fourth: 2 tasks running and 1 waiting");
  EXPECT_TRUE(watched.expired()) << "the refused job still holds what it took";
  EXPECT_TRUE(runner.Post("fifth", held.Job(), 10ms)) << "still full after the wait";

  held.release.set_value();
  runner.WaitIdle();
  EXPECT_EQ(held.done, 3);
  EXPECT_EQ(runner.Busy(), 0u);
}

// A post that waits gets the room a finishing task frees.
TEST(TaskRunnerTest, WaitingPostGetsTheRoomOfAFinishedTask) {
  HeldTasks held;
  TaskRunner runner("test runner", {.threads = 1, .queued = 0});
  ASSERT_FALSE(runner.Post("first", held.Job()));
  held.WaitStarted(1);
  std::atomic<bool> second{false};
  auto waiting = std::async(std::launch::async, [&] {
    return runner.Post(
        "second", [&](std::stop_token) { second = true; }, 10s);
  });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  held.release.set_value();
  EXPECT_FALSE(waiting.get());
  runner.WaitIdle();
  EXPECT_TRUE(second);
}

// A stop fires the tasks' stop token, runs what was already taken, refuses new tasks and joins;
// a start takes tasks again with a fresh token.
TEST(TaskRunnerTest, StopRunsWhatWasTakenRefusesTheRestAndStartsAgain) {
  TaskRunner runner("test runner", {.threads = 1, .queued = 2});
  std::promise<void> entered;
  std::atomic<int> stopped_seen{0};
  ASSERT_FALSE(runner.Post("waits for the stop", [&](std::stop_token stop) {
    entered.set_value();
    while (!stop.stop_requested()) std::this_thread::yield();
    ++stopped_seen;
  }));
  ASSERT_FALSE(runner.Post("queued", [&](std::stop_token stop) {
    if (stop.stop_requested()) ++stopped_seen;
  }));
  entered.get_future().wait();
  runner.Stop();
  EXPECT_EQ(stopped_seen, 2);
  Error refused = runner.Post("late", [](std::stop_token) {});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "test runner: cannot run late: stopped");

  runner.Start();
  std::atomic<bool> fresh{false};
  ASSERT_FALSE(runner.Post("again", [&](std::stop_token stop) { fresh = !stop.stop_requested(); }));
  runner.WaitIdle();
  EXPECT_TRUE(fresh);
}

// Destroying the runner waits for its tasks.
TEST(TaskRunnerTest, DestructionJoinsTheTasks) {
  std::atomic<int> done{0};
  {
    TaskRunner runner("test runner", {.threads = 3, .queued = 3});
    for (int i = 0; i < 6; ++i) {
      ASSERT_FALSE(runner.Post("sleeper", [&](std::stop_token) {
        std::this_thread::sleep_for(1ms);
        ++done;
      }));
    }
  }
  EXPECT_EQ(done, 6);
}

}  // namespace
}  // namespace vlbodvar::common
