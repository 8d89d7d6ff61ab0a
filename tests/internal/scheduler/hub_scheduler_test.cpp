/*
 * Tests the hub scheduler's decision whether a daily action is due, using a fake hub and a fake
 * clock under the Europe/Oslo zone. An action is due from its planned moment on the local day
 * until it has run or the max_try_time setting has passed. The moment is either a fixed offset
 * after local midnight or, with a zero offset, a draw in the window from min to max seeded by the
 * hub's identifier. The fixture's Build must run before At or OffsetOn, since it creates the
 * settings and the scheduler that both use. The last two suites test the seed parsing and the
 * seeded draw directly.
 */
#include "internal/scheduler/hub_scheduler.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/scheduler/hub_seed.h"
#include "internal/scheduler/local_day.h"
#include "scheduler_fixture.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace vlbodvar::internal::scheduler {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::TempDir;
using testing_support::FakeHub;
using testing_support::Local;
using testing_support::SettingsWith;
using testing_support::ZoneGuard;
using TimePoint = std::chrono::system_clock::time_point;

class HubSchedulerTest : public ::testing::Test {
 protected:
  // Each call replaces the settings and the scheduler, so one test can run cases with different
  // live settings.
  void Build(const std::string& live = "{}") {
    settings_ = SettingsWith(conf_, work_, live);
    // A failed ASSERT here returns only from Build, and gtest then marks the test as failed.
    ASSERT_TRUE(settings_);
    scheduler_ = NewScheduler(hub_, *settings_, clock_);
  }
  // Moves the fake clock to now and asks whether "update" is due; min and max default to a window
  // from 1h to 5h.
  bool At(TimePoint now, TimePoint last_run, std::chrono::nanoseconds static_offset,
          std::chrono::nanoseconds min = 1h, std::chrono::nanoseconds max = 5h) {
    clock_->Set(now);
    return scheduler_->ShouldExecute("update", last_run, static_offset, min, max);
  }
  // Where this hub's window plan lands on the local day of `now`.
  std::chrono::nanoseconds OffsetOn(TimePoint now, std::chrono::nanoseconds min,
                                    std::chrono::nanoseconds max) {
    // A zero static offset makes PlannedMoment draw inside the window; subtracting local midnight
    // leaves the offset within the day.
    return scheduler_->PlannedMoment(now, 0s, min, max) - LocalMidnight(now);
  }

  // Declared first, so TZ is set before the other members are built and is restored only after all
  // of them are destroyed.
  ZoneGuard zone_{"Europe/Oslo"};
  TempDir conf_;
  TempDir work_;
  std::unique_ptr<config::Service> settings_;
  // The seed is taken from the last fifteen characters of this sixteen-character identifier, here
  // 123456789abcdef.
  std::shared_ptr<FakeHub> hub_ = std::make_shared<FakeHub>("0123456789abcdef");
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<HubScheduler> scheduler_;
};

struct DueCase {
  const char* what;
  std::string live_settings;
  std::chrono::nanoseconds static_offset;
  std::chrono::nanoseconds min;
  std::chrono::nanoseconds max;
  TimePoint last_run;
  TimePoint now;
  bool due;
};

TEST_F(HubSchedulerTest, DueFromThePlannedMomentUntilDoneOrTheTryTimeIsOver) {
  const TimePoint yesterday_evening = Local(2026, 1, 14, 20, 0);
  const TimePoint ran_today = Local(2026, 1, 15, 3, 10);
  // Cases of this file show that a zero try time keeps the action due until midnight, a negative
  // one is unlimited, and an unreadable one falls back to 3h.
  const std::string unlimited = R"({"updater":{"max_try_time":"0s"}})";
  const std::string negative = R"({"updater":{"max_try_time":"-1h"}})";
  const std::string half_hour = R"({"updater":{"max_try_time":"30m"}})";
  // Worked example: with a static offset of 3h and the default try time of 3h, the action is due
  // from 03:00:00 through 06:00:00 inclusive and no longer at 06:00:01. A last run after today's
  // moment, such as 03:10, ends the chance until the next day's 03:00. When min is not below max,
  // the plan is min itself.
  const std::vector<DueCase> cases = {
      {"before the static moment", "{}", 3h, 1h, 5h, yesterday_evening,
       Local(2026, 1, 15, 2, 59, 59), false},
      {"at the static moment", "{}", 3h, 1h, 5h, yesterday_evening, Local(2026, 1, 15, 3, 0), true},
      {"static moment ignores the window", "{}", 3h, 7h, 9h, yesterday_evening,
       Local(2026, 1, 15, 3, 0), true},
      {"inside the default try time", "{}", 3h, 1h, 5h, yesterday_evening,
       Local(2026, 1, 15, 5, 30), true},
      {"at the end of the try time", "{}", 3h, 1h, 5h, yesterday_evening, Local(2026, 1, 15, 6, 0),
       true},
      {"just past the try time", "{}", 3h, 1h, 5h, yesterday_evening, Local(2026, 1, 15, 6, 0, 1),
       false},
      {"late in the day", "{}", 3h, 1h, 5h, yesterday_evening, Local(2026, 1, 15, 23, 0), false},
      {"never ran, due", "{}", 3h, 1h, 5h, TimePoint(), Local(2026, 1, 15, 3, 0), true},
      {"ran after today's moment", "{}", 3h, 1h, 5h, ran_today, Local(2026, 1, 15, 3, 20), false},
      {"ran today, rest of the day", "{}", 3h, 1h, 5h, ran_today, Local(2026, 1, 15, 23, 59, 59),
       false},
      {"ran yesterday, next day before", "{}", 3h, 1h, 5h, ran_today, Local(2026, 1, 16, 2, 59, 59),
       false},
      {"ran yesterday, next day at the moment", "{}", 3h, 1h, 5h, ran_today,
       Local(2026, 1, 16, 3, 0), true},
      {"min equal to max plans at min, before", "{}", 0s, 2h, 2h, yesterday_evening,
       Local(2026, 1, 15, 1, 59, 59), false},
      {"min equal to max plans at min", "{}", 0s, 2h, 2h, yesterday_evening,
       Local(2026, 1, 15, 2, 0), true},
      {"min above max plans at min, before", "{}", 0s, 4h, 2h, yesterday_evening,
       Local(2026, 1, 15, 3, 59, 59), false},
      {"min above max plans at min", "{}", 0s, 4h, 2h, yesterday_evening, Local(2026, 1, 15, 4, 0),
       true},
      {"zero try time: until midnight", unlimited, 3h, 1h, 5h, yesterday_evening,
       Local(2026, 1, 15, 23, 59, 59), true},
      {"negative try time: unlimited", negative, 3h, 1h, 5h, yesterday_evening,
       Local(2026, 1, 15, 22, 0), true},
      {"zero try time: not before the moment", unlimited, 3h, 1h, 5h, yesterday_evening,
       Local(2026, 1, 15, 2, 0), false},
      {"short try time, inside", half_hour, 3h, 1h, 5h, yesterday_evening,
       Local(2026, 1, 15, 3, 30), true},
      {"short try time, over", half_hour, 3h, 1h, 5h, yesterday_evening,
       Local(2026, 1, 15, 3, 30, 1), false},
      {"unreadable try time falls back to 3h", R"({"updater":{"max_try_time":"3"}})", 3h, 1h, 5h,
       yesterday_evening, Local(2026, 1, 15, 6, 0, 1), false},
  };
  // Build is called for every case because the live settings differ between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Build(c.live_settings);
    EXPECT_EQ(At(c.now, c.last_run, c.static_offset, c.min, c.max), c.due);
  }
}

// The fixed offset is measured as elapsed time from local midnight, not as a wall clock reading,
// so it moves on days when the clocks change.
TEST_F(HubSchedulerTest, StaticMomentIsAnAbsoluteDurationOnDaylightSavingDays) {
  Build();
  // 29 March 2026: the clocks go from 02:00 to 03:00, so three hours after midnight is 04:00.
  EXPECT_EQ(scheduler_->PlannedMoment(Local(2026, 3, 29, 12), 3h, 0s, 0s), Local(2026, 3, 29, 4));
  // 25 October 2026: they go back from 03:00 to 02:00; three hours after midnight is 02:00.
  EXPECT_EQ(scheduler_->PlannedMoment(Local(2026, 10, 25, 12), 3h, 0s, 0s),
            Local(2026, 10, 25, 0) + 3h);
  // On the spring change day the planned moment is 04:00 local, so one second before it the action
  // is not yet due.
  EXPECT_FALSE(At(Local(2026, 3, 29, 3, 59, 59), TimePoint(), 3h));
  EXPECT_TRUE(At(Local(2026, 3, 29, 4), TimePoint(), 3h));
}

TEST_F(HubSchedulerTest, WindowMomentIsTheSameEveryDayAndInsideTheWindow) {
  Build();
  // The draw must lie in the window, with min included and max excluded.
  const auto first = OffsetOn(Local(2026, 1, 15, 12), 1h, 5h);
  EXPECT_GE(first, 1h);
  EXPECT_LT(first, 5h);
  // No clock change falls in these January days, so the same seed gives the same offset every day.
  for (int day = 16; day < 31; ++day) EXPECT_EQ(OffsetOn(Local(2026, 1, day, 12), 1h, 5h), first);
  // The last run on the previous day lies before this day's moment, so only the clock decides.
  const TimePoint moment = Local(2026, 1, 20, 0) + first;
  EXPECT_FALSE(At(moment - 1s, Local(2026, 1, 19, 4), 0s));
  EXPECT_TRUE(At(moment, Local(2026, 1, 19, 4), 0s));
}

// Two identifiers on the same scheduler must give different draws, and each hub is due only from
// its own moment.
TEST_F(HubSchedulerTest, TwoHubsGetDifferentMoments) {
  Build();
  const TimePoint noon = Local(2026, 1, 15, 12);
  const auto first = OffsetOn(noon, 10h, 16h);
  // The scheduler asks the hub again for each plan, so changing the identifier changes the next
  // draw.
  hub_->SetHubId("00000000000000a1");
  const auto second = OffsetOn(noon, 10h, 16h);
  EXPECT_NE(first, second);
  // At the first hub's moment only the first hub is due (unless the second is planned earlier).
  const TimePoint later = Local(2026, 1, 15, 0) + std::max(first, second);
  const TimePoint earlier = Local(2026, 1, 15, 0) + std::min(first, second);
  clock_->Set(earlier);
  // Selects the hub whose moment is the earlier one; it is due at that moment.
  hub_->SetHubId(first < second ? "0123456789abcdef" : "00000000000000a1");
  EXPECT_TRUE(scheduler_->ShouldExecute("notify", TimePoint(), 0s, 10h, 16h));
  hub_->SetHubId(first < second ? "00000000000000a1" : "0123456789abcdef");
  // The other hub's moment lies later in the day, so at the earlier moment it is not yet due.
  EXPECT_FALSE(scheduler_->ShouldExecute("notify", TimePoint(), 0s, 10h, 16h));
  clock_->Set(later);
  // At its own, later moment this hub is due too.
  EXPECT_TRUE(scheduler_->ShouldExecute("notify", TimePoint(), 0s, 10h, 16h));
}

TEST_F(HubSchedulerTest, IdentifierIsCutToItsLastFifteenCharacters) {
  Build();
  const TimePoint noon = Local(2026, 1, 15, 12);
  // The leading f is cut off, so this identifier draws the same as 0123456789abcdef.
  hub_->SetHubId("f123456789abcdef");
  const auto with_f = OffsetOn(noon, 1h, 5h);
  hub_->SetHubId("0123456789abcdef");
  EXPECT_EQ(OffsetOn(noon, 1h, 5h), with_f);
  // Changing the last character changes the seed and therefore the draw.
  hub_->SetHubId("0123456789abcdee");
  EXPECT_NE(OffsetOn(noon, 1h, 5h), with_f);
  // The draw for this seed is pinned below at 7,422,641,354,532 ns, about 2h03m43s after midnight.
  EXPECT_EQ(with_f, RandomDuration(0x123456789abcdef, 1h, 5h));
}

TEST_F(HubSchedulerTest, UnreadableIdentityPlansWithSeedZeroAndWarns) {
  Build();
  const TimePoint noon = Local(2026, 1, 15, 12);
  const auto seed_zero = RandomDuration(0, 1h, 5h);
  {
    LogCapture logs(log::Level::kWarning);
    // The cut identifier ends in g, which is not hexadecimal, so parsing fails, the seed is zero,
    // and the warning quotes the fifteen-character text.
    hub_->SetHubId("000000000000000g");
    EXPECT_EQ(OffsetOn(noon, 1h, 5h), seed_zero);
    const auto warnings = logs.WithMessage("updater: failed to parse seed: 00000000000000g");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["level"], "warning");
  }
  {
    LogCapture logs(log::Level::kWarning);
    // When the hub cannot be read at all, the identity is empty: the read failure is logged with
    // its error, and then parsing the empty text fails as well.
    hub_->failure = common::Error("no relay, no file");
    EXPECT_EQ(OffsetOn(noon, 1h, 5h), seed_zero);
    const auto warnings = logs.WithMessage("updater: failed to read hub info");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["error"], "no relay, no file");
    EXPECT_EQ(logs.WithMessage("updater: failed to parse seed: ").size(), 1u);
  }
  // A fixed moment or an empty window needs no identity at all.
  const int calls = hub_->calls;
  EXPECT_TRUE(At(Local(2026, 1, 15, 3), TimePoint(), 3h));
  // With min equal to max the plan is min itself, so no draw and no identity are needed.
  EXPECT_TRUE(At(Local(2026, 1, 15, 3), TimePoint(), 0s, 3h, 3h));
  EXPECT_EQ(hub_->calls, calls);
}

// The last run time, not the clock's direction, keeps the action to one run per local day.
TEST_F(HubSchedulerTest, ClockJumpsAroundTheMomentRunTheActionOnceADay) {
  Build();
  // The run at 03:30 lies after the 03:00 moment, so the action is not due again on the 15th.
  const TimePoint ran = Local(2026, 1, 15, 3, 30);
  // Back to before the moment on the day it already ran, then forward past it again.
  EXPECT_FALSE(At(Local(2026, 1, 15, 2, 0), ran, 3h));
  EXPECT_FALSE(At(Local(2026, 1, 15, 3, 0), ran, 3h));
  EXPECT_FALSE(At(Local(2026, 1, 15, 5, 0), ran, 3h));
  // Back across midnight into the day before: that day's moment lies before the last run.
  EXPECT_FALSE(At(Local(2026, 1, 14, 23, 0), ran, 3h));
  // Inside that day's try time, but the later last run still rules it out.
  EXPECT_FALSE(At(Local(2026, 1, 14, 3, 30), ran, 3h));

  // A run on the previous day, after that day's moment, leaves today's moment open.
  const TimePoint ran_yesterday = Local(2026, 1, 14, 3, 5);
  // Forward from before the moment into the try time: due at once.
  EXPECT_FALSE(At(Local(2026, 1, 15, 1, 0), ran_yesterday, 3h));
  // Jumping from 01:00 to 05:00 skips the moment but lands within the 3h try time.
  EXPECT_TRUE(At(Local(2026, 1, 15, 5, 0), ran_yesterday, 3h));
  // Forward past the try time: today's chance is gone, tomorrow's comes.
  EXPECT_FALSE(At(Local(2026, 1, 15, 7, 0), ran_yesterday, 3h));
  // The next day's moment makes the action due again.
  EXPECT_TRUE(At(Local(2026, 1, 16, 3, 0), ran_yesterday, 3h));
}

TEST_F(HubSchedulerTest, LogsThePlanAtTraceAndTheDecisionAtDebug) {
  Build();
  // Trace is captured so that both the plan and the decision messages are recorded.
  LogCapture logs(log::Level::kTrace);
  EXPECT_TRUE(At(Local(2026, 1, 15, 3, 0, 7), TimePoint(), 3h));
  // Both times are printed as local wall time with seconds, the planned moment being 03:00:00 for
  // a 3h offset.
  EXPECT_EQ(logs.WithMessage("updater: now: '2026-01-15 03:00:07', should execute update "
                             "scheduled at '2026-01-15 03:00:00'")
                .size(),
            1u);
  EXPECT_EQ(logs.WithMessage("updater: executing update scheduled at '2026-01-15 03:00:00'").size(),
            1u);
}

struct SeedCase {
  std::string text;
  bool ok;
  int64_t seed;
};

// ParseSeed reads an optional sign followed by hexadecimal digits in any case; it accepts no 0x
// prefix, no spaces and no empty digits, and any value outside int64 is refused.
TEST(HubSeedTest, ParsesSignedHexadecimalWithoutPrefix) {
  const std::vector<SeedCase> cases = {
      {"123456789abcdef", true, 0x123456789abcdef},
      {"ABCdef", true, 0xabcdef},
      {"+1f", true, 31},
      {"-1f", true, -31},
      {"7fffffffffffffff", true, INT64_MAX},
      {"-8000000000000000", true, INT64_MIN},
      {"8000000000000000", false, 0},
      {"0x1f", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"12 3", false, 0},
      {"00000000000000g", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto seed = ParseSeed(c.text);
    // ASSERT ends the case on a mismatch, so *seed is read only from a successful result.
    ASSERT_EQ(seed.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*seed, c.seed);
    }
  }
  // SeedText keeps the last fifteen characters, and a shorter text stays whole.
  EXPECT_EQ(SeedText("f123456789abcdef"), "123456789abcdef");
  EXPECT_EQ(SeedText("abc"), "abc");
}

TEST(HubSeedTest, DrawStaysInsideTheWindowAndDoesNotMoveBetweenReleases) {
  std::set<int64_t> distinct;
  // A thousand consecutive seeds, with a window starting below zero to show that negative bounds
  // are kept.
  for (int64_t seed = -500; seed < 500; ++seed) {
    const auto d = RandomDuration(seed, -1h, 2h);
    ASSERT_GE(d, -1h);
    ASSERT_LT(d, 2h);
    distinct.insert(d.count());
  }
  // Neighbouring seeds must almost never collide: at most nine repeats in the thousand draws.
  EXPECT_GT(distinct.size(), 990u);
  // The window is half open, so [5ns, 6ns) can only give 5ns.
  EXPECT_EQ(RandomDuration(1, 5ns, 6ns), 5ns);  // a window of one value
  // The fleet's moments must stay where they are when the program is rebuilt or updated.
  EXPECT_EQ(RandomDuration(0x123456789abcdef, 1h, 5h).count(), 7'422'641'354'532);
}

}  // namespace
}  // namespace vlbodvar::internal::scheduler
