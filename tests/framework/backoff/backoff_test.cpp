/*
 * Tests the backoff policy built by New(initial, repeated, final, n1, n2[, clock]) and the
 * Stateful wrapper from NewStateful, which counts failures itself. Delay(failures) picks one of
 * three tiers. Should(failedAt, failures) reports whether the delay for that count still runs at
 * the clock's current monotonic time. On a Stateful, Fail and Next each add a failure and restart
 * the delay from now, Next also returns the new delay, and Reset clears the count. A FakeClock
 * lets the tests move time by hand.
 */
#include "framework/backoff/backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace vlbodvar::framework::backoff {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

std::shared_ptr<testing::FakeClock> NewClock() {
  // Starts the fake clock fifty years past its zero point. The tests that need a failure at the
  // first instant use a default FakeClock instead.
  return std::make_shared<testing::FakeClock>(common::Clock::TimePoint{} + hours(24 * 365 * 50));
}

// Tier limits n1 and n2, a failure count, and the delay Delay must return for them.
struct DelayCase {
  uint32_t n1;
  uint32_t n2;
  uint32_t failures;
  Duration want;
};

TEST(BackoffTest, DelayFollowsTheThreeTiers) {
  const Duration initial = seconds(1), repeated = minutes(1), final_delay = hours(1);
  // From the cases: counts up to n1 get the initial delay, counts up to n1+n2 the repeated delay,
  // and higher counts the final delay. With n1=2 and n2=3, counts 0–2 get 1s, 3–5 get 1m, and 6
  // and above get 1h.
  const std::vector<DelayCase> cases = {
      {2, 3, 0, initial},
      {2, 3, 1, initial},
      {2, 3, 2, initial},
      {2, 3, 3, repeated},
      {2, 3, 4, repeated},
      {2, 3, 5, repeated},
      {2, 3, 6, final_delay},
      {2, 3, 100, final_delay},
      {2, 3, UINT32_MAX, final_delay},
      // No initial or repeated tier: only zero failures get the initial delay.
      {0, 0, 0, initial},
      {0, 0, 1, final_delay},
      // Only a repeated tier before the final one.
      {0, 2, 1, repeated},
      {0, 2, 2, repeated},
      {0, 2, 3, final_delay},
      // Limits at the top of the range must not wrap around.
      {UINT32_MAX, 5, UINT32_MAX, initial},
      {UINT32_MAX - 1, UINT32_MAX, UINT32_MAX, repeated},
  };
  for (const auto& c : cases) {
    auto b = New(initial, repeated, final_delay, c.n1, c.n2);
    EXPECT_EQ(b->Delay(c.failures), c.want)
        << "n1=" << c.n1 << " n2=" << c.n2 << " failures=" << c.failures;
  }
}

TEST(BackoffTest, ShouldHoldsOffUntilTheDelayHasPassed) {
  auto clock = NewClock();
  // With n1=1 and n2=1, the first failure holds off 10s, the second 1m, and the third 1h.
  auto b = New(seconds(10), minutes(1), hours(1), 1, 1, clock);
  const TimePoint failed = clock->Monotonic();

  // kNoFailure as the failure time never holds off, whatever the count.
  EXPECT_FALSE(b->Should(kNoFailure, 0));
  EXPECT_FALSE(b->Should(kNoFailure, 50)) << "no recorded failure never holds off";

  EXPECT_TRUE(b->Should(failed, 1));
  clock->Advance(seconds(10) - Duration(1));
  EXPECT_TRUE(b->Should(failed, 1));
  clock->Advance(Duration(1));
  // The delay is over once exactly 10s have passed since the failure, so a wait of 10s minus one
  // tick still holds off.
  EXPECT_FALSE(b->Should(failed, 1)) << "exactly at the end of the delay it is over";
  EXPECT_TRUE(b->Should(failed, 2)) << "the repeated tier is longer";
  EXPECT_TRUE(b->Should(failed, 3));
  clock->Advance(hours(2));
  EXPECT_FALSE(b->Should(failed, 3));
}

TEST(BackoffTest, ShouldWithHugeDelayDoesNotOverflow) {
  auto clock = NewClock();
  // failedAt + Duration::max would overflow, yet Should must still hold off and Delay must return
  // the maximum unchanged.
  auto b = New(Duration::max(), Duration::max(), Duration::max(), 0, 0, clock);
  EXPECT_TRUE(b->Should(clock->Monotonic(), 1));
  EXPECT_EQ(b->Delay(7), Duration::max());
}

TEST(StatefulTest, CountsFailuresAndForgetsThemOnReset) {
  auto clock = NewClock();
  // Tiers are 1s, 10s and 100s with n1=1 and n2=1. Fail makes the count 1, and each Next raises
  // it: 2 gives 10s, then 3 and 4 give 100s.
  auto s = NewStateful(New(seconds(1), seconds(10), seconds(100), 1, 1, clock), clock);

  EXPECT_FALSE(s->Should());
  s->Fail();
  EXPECT_TRUE(s->Should());
  EXPECT_EQ(s->Next(), seconds(10)) << "second failure is in the repeated tier";
  EXPECT_EQ(s->Next(), seconds(100));
  EXPECT_EQ(s->Next(), seconds(100));

  // The hold-off runs from the last Next, so it ends after exactly 100s.
  clock->Advance(seconds(99));
  EXPECT_TRUE(s->Should());
  clock->Advance(seconds(1));
  EXPECT_FALSE(s->Should());

  s->Fail();
  EXPECT_TRUE(s->Should()) << "a new failure restarts the final delay";
  s->Reset();
  EXPECT_FALSE(s->Should());
  EXPECT_EQ(s->Next(), seconds(1)) << "the count starts again after a reset";
}

// The wall clock jumps at boot on a hub without a battery-backed clock; a delay runs on
// monotonic time only, whichever way the wall clock moves and even when the failure falls on
// the first instant of monotonic time.
TEST(StatefulTest, WallClockJumpsChangeNoDelay) {
  // The wall clock jumps forward a year, then backward forty years. The default FakeClock puts the
  // failure at the first instant of monotonic time.
  for (const auto jump : {hours(24 * 365), -hours(24 * 365 * 40)}) {
    auto clock = std::make_shared<testing::FakeClock>();
    auto s = NewStateful(New(minutes(5), minutes(5), minutes(5), 1, 1, clock), clock);
    s->Fail();
    clock->Set(clock->Now() + jump);
    EXPECT_TRUE(s->Should()) << "a jump must not end the delay";
    clock->Advance(minutes(5) - seconds(1));
    EXPECT_TRUE(s->Should());
    clock->Advance(seconds(1));
    EXPECT_FALSE(s->Should()) << "a jump must not stretch the delay";
  }
}

TEST(StatefulTest, ZeroDelayNeverHoldsOff) {
  auto clock = NewClock();
  // With every tier at zero, the delay is over at the instant of the failure.
  auto s = NewStateful(New(Duration(0), Duration(0), Duration(0), 1, 1, clock), clock);
  s->Fail();
  EXPECT_FALSE(s->Should());
}

TEST(StatefulTest, ConcurrentFailuresAreAllCounted) {
  auto clock = NewClock();
  // Failures 1..4000 get 1s; the 4001st is the first in the final tier.
  auto s = NewStateful(New(seconds(1), seconds(1), hours(1), 4000, 0, clock), clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (i % 2 == 0) {
          s->Fail();
        } else {
          (void)s->Next();
        }
        (void)s->Should();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s->Next(), hours(1));
}

}  // namespace
}  // namespace vlbodvar::framework::backoff
