/*
 * Tests the task manager: New builds a Task from a handler, a period and optional voters, and
 * NewManager runs each task on its own loop between Start and Stop. Fixed-rate timing is driven by
 * a shared FakeClock that moves only when a test advances it. WaitForSleepers(n) lets a test wait
 * until n threads are asleep on that clock. Eventually polls real time so that it still works
 * while the fake clock is frozen, and Gate holds a handler inside its run until the test opens it.
 * Stop waits for runs in progress up to kStopBound, and the process ends if a run is still going
 * at that bound.
 */
#include "framework/task/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace vlbodvar::framework::task {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Polls `condition` until it holds or a generous deadline passes; loaded machines are slow.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The deadline uses the real steady clock, never the FakeClock, so a frozen manual clock cannot
  // stall the poll.
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // A final check counts a condition that became true during the last sleep.
  return condition();
}

// A gate that a handler blocks on until the test opens it.
class Gate {
 public:
  // The flag is set under the lock and waiters are notified after the lock is released. Because
  // Wait checks the flag as its predicate, an Open that comes before Wait is not lost.
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Stop fails on a manager that was never started. A second Start fails without launching the loops
// again: the zero-period task runs once per start, so runs stays at 1.
TEST(TaskManagerTest, StartAndStopTwiceFailAndChangeNothing) {
  std::atomic<int> runs{0};
  auto manager = NewManager({New([&] { ++runs; }, 0ns)});

  common::Error err = manager->Stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "task manager: cannot be stopped as it is already not running");

  ASSERT_FALSE(manager->Start());
  err = manager->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "task manager: cannot be started as it is already running");

  ASSERT_FALSE(manager->Stop());
  EXPECT_EQ(runs.load(), 1) << "the failed second start must not start the tasks again";
  err = manager->Stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "task manager: cannot be stopped as it is already not running");
}

// A 0ns period means one run per Start. Stop joins that loop, so the count is exact as soon as
// Stop returns.
TEST(TaskManagerTest, ZeroIntervalTaskRunsOncePerStart) {
  std::atomic<int> runs{0};
  auto manager = NewManager({New([&] { ++runs; }, 0ns)});
  for (int start = 1; start <= 3; ++start) {
    ASSERT_FALSE(manager->Start());
    ASSERT_FALSE(manager->Stop());  // waits for the run-once loop as well
    EXPECT_EQ(runs.load(), start);
  }
}

// A manager on a manual clock: time moves only when the test advances it.
class FixedRateTest : public ::testing::Test {
 protected:
  // Moves time on by `by` and waits until the loop has done `runs` runs in all and sleeps again.
  void AdvanceAndSettle(std::chrono::nanoseconds by, int runs_after) {
    clock_->Advance(by);
    ASSERT_TRUE(Eventually([&] { return runs_.load() >= runs_after; }));
    ASSERT_TRUE(clock_->WaitForSleepers(1));
    EXPECT_EQ(runs_.load(), runs_after);
  }

  // Shared because the manager is handed the same clock that the test advances.
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::atomic<int> runs_{0};
};

// Trace with runs due at multiples of 10 s from the start. Run 1 happens at t=0. At 9 s nothing is
// due. At 10 s run 2 happens, at 20 s run 3, at 25 s nothing, and at 30 s run 4.
TEST_F(FixedRateTest, RunsOncePerPeriodOnTheStartPhase) {
  auto manager = NewManager({New([&] { ++runs_; }, 10s)}, clock_);
  ASSERT_FALSE(manager->Start());
  ASSERT_TRUE(Eventually([&] { return runs_.load() == 1; })) << "one run at once";
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  AdvanceAndSettle(9s, 1);
  AdvanceAndSettle(1s, 2);
  AdvanceAndSettle(10s, 3);
  AdvanceAndSettle(5s, 3);
  AdvanceAndSettle(5s, 4);
  ASSERT_FALSE(manager->Stop());
}

// Ticks missed while a run overran do not pile up: one run follows at once, then the loop is
// back on the phase of its start.
TEST_F(FixedRateTest, OverrunningRunIsFollowedByOneCatchUpRunOnly) {
  // The first run blocks on the gate while the clock reaches 55 s. Once it is released, one
  // catch-up run follows, and advancing to 59 s gives no run while reaching 60 s gives the third.
  Gate gate;
  auto manager = NewManager({New(
                                [&] {
                                  if (++runs_ == 1) gate.Wait();
                                },
                                10s)},
                            clock_);
  ASSERT_FALSE(manager->Start());
  ASSERT_TRUE(Eventually([&] { return runs_.load() == 1; }));
  clock_->Advance(55s);  // five and a half periods pass during the first run
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return runs_.load() >= 2; }));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(runs_.load(), 2) << "the missed ticks must collapse into one run";
  AdvanceAndSettle(4s, 2);  // the next phase point is 60 s after the start
  AdvanceAndSettle(1s, 3);
  ASSERT_FALSE(manager->Stop());
}

// For the first 20 runs the handler itself moves the clock 15 s, so each next tick is already due
// when the run ends. `in_flight` would exceed one if two runs overlapped. After Stop, an hour of
// clock time plus 10 ms of real time must bring no further run.
TEST_F(FixedRateTest, RunsOfOneTaskNeverOverlap) {
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  auto manager = NewManager({New(
                                [&] {
                                  if (in_flight.fetch_add(1) != 0) overlapped = true;
                                  // For the first runs time passes during the run, so the
                                  // next tick is due at once.
                                  if (runs_.load() < 20) clock_->Advance(15s);
                                  ++runs_;
                                  in_flight.fetch_sub(1);
                                },
                                10s)},
                            clock_);
  ASSERT_FALSE(manager->Start());
  ASSERT_TRUE(Eventually([&] { return runs_.load() >= 20; }));
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  ASSERT_FALSE(manager->Stop());
  EXPECT_FALSE(overlapped.load());
  const int after_stop = runs_.load();
  clock_->Advance(1h);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs_.load(), after_stop) << "no run after Stop returned";
}

// No clock is passed, so real time drives these loops. The 1h task blocks on the gate while the
// 5ms task must still reach three runs, which shows each task has its own loop.
TEST(TaskManagerTest, TasksRunOnTheirOwnLoops) {
  Gate gate;
  std::atomic<int> fast_runs{0};
  std::atomic<bool> slow_started{false};
  auto manager = NewManager(Combine({
      {New(
          [&] {
            slow_started = true;
            gate.Wait();
          },
          1h)},
      {New([&] { ++fast_runs; }, 5ms)},
  }));
  ASSERT_FALSE(manager->Start());
  EXPECT_TRUE(Eventually([&] { return slow_started.load() && fast_runs.load() >= 3; }))
      << "a blocked task must not hold up another";
  gate.Open();
  ASSERT_FALSE(manager->Stop());
}

// Combine joins the groups in order and an empty group adds nothing, so the handlers, called
// directly, append "abc".
TEST(TaskManagerTest, CombineKeepsOrder) {
  std::string order;
  auto tasks = Combine({{New([&] { order += 'a'; }, 0ns), New([&] { order += 'b'; }, 1s)},
                        {},
                        {New([&] { order += 'c'; }, 2s)}});
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[1].duration, 1s);
  EXPECT_EQ(tasks[2].duration, 2s);
  for (const auto& t : tasks) t.handler();
  EXPECT_EQ(order, "abc");
}

// The voters are asked in order before each run. The first refusal skips the run and stops the
// asking, so the second voter stays at 0. Once runs are allowed, the second voter is asked at
// least once per run.
TEST(TaskManagerTest, VotersCanVetoSingleRuns) {
  std::atomic<bool> allow{false};
  std::atomic<int> first_votes{0};
  std::atomic<int> second_votes{0};
  std::atomic<int> runs{0};
  auto manager = NewManager({New([&] { ++runs; }, 5ms, VoterFn([&] {
                                   ++first_votes;
                                   return allow.load();
                                 }),
                                 VoterFn([&] {
                                   ++second_votes;
                                   return true;
                                 }))});
  ASSERT_FALSE(manager->Start());
  // Refused: the loop keeps ticking and asking, but never runs the handler nor asks further.
  ASSERT_TRUE(Eventually([&] { return first_votes.load() >= 3; }));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(second_votes.load(), 0) << "voters after the first refusal are not asked";

  allow = true;
  EXPECT_TRUE(Eventually([&] { return runs.load() >= 2; }));
  ASSERT_FALSE(manager->Stop());
  EXPECT_GE(second_votes.load(), runs.load());
}

// Both a std::runtime_error from a handler and a thrown int from a voter are caught. Each one is
// logged once at error level with a stack trace, and the loops keep ticking. The message carries
// what() for the exception and names the type "int" for the int.
TEST(TaskManagerTest, UnexpectedFailuresAreLoggedAndTheLoopCarriesOn) {
  testing::LogCapture logs;
  std::atomic<int> handler_runs{0};
  std::atomic<int> voter_runs{0};
  auto manager = NewManager({
      New(
          [&] {
            ++handler_runs;
            throw std::runtime_error("disk on fire");
          },
          5ms),
      New([] {}, 5ms, VoterFn([&]() -> bool {
            ++voter_runs;
            throw 42;
          })),
  });
  ASSERT_FALSE(manager->Start());
  EXPECT_TRUE(Eventually([&] { return handler_runs.load() >= 3 && voter_runs.load() >= 3; }));
  ASSERT_FALSE(manager->Stop());

  const auto lines = logs.WithPrefix("task manager: panic occurred while running a task: ");
  EXPECT_EQ(lines.size(), static_cast<size_t>(handler_runs.load() + voter_runs.load()))
      << "every failure is logged";
  bool saw_handler = false;
  bool saw_voter = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.value("level", ""), "error");
    EXPECT_FALSE(line.value("stack", "").empty()) << "the stack field holds a trace";
    const std::string msg = line.value("msg", "");
    if (msg.find("disk on fire") != std::string::npos) saw_handler = true;
    if (msg.find("int") != std::string::npos) saw_voter = true;
  }
  EXPECT_TRUE(saw_handler);
  EXPECT_TRUE(saw_voter);
}

// The FakeClock never moves and both loops are asleep on it, so only Stop can wake them. No run
// beyond the two start runs happens.
TEST(TaskManagerTest, StopEndsLongWaitsAtOnce) {
  // The manual clock never moves: only the stop request can end the loops' waits.
  auto clock = std::make_shared<testing::FakeClock>();
  std::atomic<int> runs{0};
  auto manager = NewManager({New([&] { ++runs; }, 1h), New([&] { ++runs; }, 24h)}, clock);
  ASSERT_FALSE(manager->Start());
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; })) << "each loop runs once at start";
  ASSERT_TRUE(clock->WaitForSleepers(2));
  ASSERT_FALSE(manager->Stop());
  EXPECT_EQ(runs.load(), 2);
}

// A run that waits long on the clock is handed the stop request and ends with the stop.
TEST(TaskManagerTest, StoppableRunEndsWithTheStop) {
  auto clock = std::make_shared<testing::FakeClock>();
  std::atomic<bool> interrupted{false};
  Task task;
  task.duration = 1h;
  // A stoppable handler gets the manager's stop token. SleepFor returning false marks that the
  // stop ended the 24h wait.
  task.stoppable_handler = [&](std::stop_token stop) { interrupted = !clock->SleepFor(24h, stop); };
  auto manager = NewManager({task}, clock);
  ASSERT_FALSE(manager->Start());
  ASSERT_TRUE(clock->WaitForSleepers(1));
  ASSERT_FALSE(manager->Stop());
  EXPECT_TRUE(interrupted.load());
}

TEST(TaskManagerTest, StopWaitsForTheRunInProgress) {
  // Checked for both a run-once task (0ns) and a periodic one (1h). While the run is blocked on
  // the gate, the only sleeper on the clock is Stop, waiting on its bound. Stop must not return
  // until the gate opens and the run finishes.
  for (const auto period : {0ns, std::chrono::nanoseconds(1h)}) {
    Gate gate;
    std::atomic<bool> running{false};
    std::atomic<bool> finished{false};
    auto clock = std::make_shared<testing::FakeClock>();
    auto manager = NewManager({New(
                                  [&] {
                                    running = true;
                                    gate.Wait();
                                    finished = true;
                                  },
                                  period)},
                              clock);
    ASSERT_FALSE(manager->Start());
    ASSERT_TRUE(Eventually([&] { return running.load(); }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      EXPECT_FALSE(manager->Stop());
      EXPECT_TRUE(finished.load()) << "Stop returned before the run ended";
      stopped = true;
    });
    // The stop is waiting (on its bound) for the run.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    EXPECT_FALSE(stopped.load());
    gate.Open();
    stopper.join();
    EXPECT_TRUE(stopped.load());
  }
}

// Each Start after a Stop launches the loops again, and each round adds exactly one immediate run.
TEST(TaskManagerTest, RestartAfterStopRunsTheLoopsAgain) {
  std::atomic<int> runs{0};
  auto manager = NewManager({New([&] { ++runs; }, 1h)});
  for (int round = 1; round <= 3; ++round) {
    ASSERT_FALSE(manager->Start());
    ASSERT_TRUE(Eventually([&] { return runs.load() == round; }));
    ASSERT_FALSE(manager->Stop());
  }
}

// Destroying a running manager stops it: once the scope has closed, no further runs occur.
TEST(TaskManagerTest, DestroyingARunningManagerStopsIt) {
  std::atomic<int> runs{0};
  {
    auto manager = NewManager({New([&] { ++runs; }, 1ms)});
    ASSERT_FALSE(manager->Start());
    ASSERT_TRUE(Eventually([&] { return runs.load() >= 2; }));
  }
  const int after = runs.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runs.load(), after);
}

// A run that outlasts the stop's bound cannot be waited for and must not outlive what it uses:
// the process ends, as on any fatal failure.
TEST(TaskManagerDeathTest, RunStillGoingAfterTheStopBoundEndsTheProcess) {
  // The threadsafe style re-runs the test body in a fresh process before the death is checked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto clock = std::make_shared<testing::FakeClock>();
        std::atomic<bool> running{false};
        Gate never;
        auto manager = NewManager({New(
                                      [&] {
                                        running = true;
                                        never.Wait();
                                      },
                                      0ns)},
                                  clock);
        (void)manager->Start();
        while (!running.load()) std::this_thread::sleep_for(1ms);
        std::thread advancer([&] {
          // The first advance leaves the clock one second short of the bound and the second
          // reaches it, at which point the process exits with code 1.
          clock->WaitForSleepers(1);  // Stop waits on its bound
          clock->Advance(kStopBound - 1s);
          clock->Advance(1s);
        });
        (void)manager->Stop();
        advancer.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "task manager: tasks are still running 10 s after the stop");
}

}  // namespace
}  // namespace vlbodvar::framework::task
