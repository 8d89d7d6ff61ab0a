/*
 * Tests the scheduled timezone task: it wraps a Timezone fixer built from loaded settings and,
 * while no zone is stored, keeps retrying with tiered backoff sleeps. ScriptedDialer supplies a
 * set number of failing dials before answering with a zone. The fixture writes a hub file and a
 * config that points at it, then loads the settings with a shared FakeClock so the test can
 * inspect sleeps without waiting. MakeTask must run after the settings load, because Task reads
 * the interval and backoff from them.
 */
#include "internal/timezone/timezone_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::timezone {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LogCapture;
using testing::TempDir;

// A site service whose first `failures` dials fail; later ones answer with `zone`.
class ScriptedDialer final : public SkadiDialer {
 public:
  ScriptedDialer(int failures, std::string zone) : failures_(failures), zone_(std::move(zone)) {}

  DialResult Dial(const std::string& /*target*/, std::chrono::nanoseconds /*timeout*/) override {
    ++dials_;
    DialResult result;
    // dials_ is incremented first, so it counts from 1: with failures_ = 2, dials 1 and 2 fail and
    // dial 3 gets a connection.
    if (dials_ <= failures_) {
      result.error = common::Error("connection to site service failed");
      return result;
    }
    result.connection = std::make_unique<Connection>(zone_);
    return result;
  }
  int Dials() const { return dials_; }

 private:
  struct Connection final : SkadiConnection {
    explicit Connection(std::string z) : zone(std::move(z)) {}
    common::Result<SiteLookup> FindSiteById(const std::string&, std::chrono::nanoseconds) override {
      return SiteLookup{true, true, zone, "{}"};
    }
    std::string zone;
  };
  const int failures_;
  const std::string zone_;
  // Atomic because StopEndsTheBackoffSleep runs the handler on its own thread while the test reads
  // Dials().
  std::atomic<int> dials_{0};
};

class TimezoneTaskTest : public ::testing::Test {
 protected:
  TimezoneTaskTest() : clock_(std::make_shared<FakeClock>()) {
    work_.Write("hub.json", R"({"site_id":"s-1","environment":"prod"})");
    // The shipped backoff: 5 minutes for up to 3 failures, 45 minutes for the next 6.
    conf_.Write("config.json", R"({"info_file":")" + work_ / "hub.json" +
                                   R"(","timezone":{"interval":"5m0s","backoff":{)"
                                   R"("initial":"5m0s","repeated":"45m0s","final":"24h0m0s",)"
                                   R"("initial_failure_count":3,"repeated_failure_count":6}},)"
                                   R"("skadi":{"grpc_host":{"prod":"site:443"}}})");
    settings_ = std::make_unique<config::Service>(conf_ / "", work_ / "", clock_);
    // Load returns an Error that is falsy on success.
    EXPECT_FALSE(settings_->Load());
  }

  framework::task::Task MakeTask(std::shared_ptr<ScriptedDialer> dialer) {
    // Task returns a list, and with a Timezone component present exactly one task is expected.
    auto tasks = Task(*settings_, std::make_shared<Timezone>(*settings_, dialer), clock_);
    EXPECT_EQ(tasks.size(), 1u);
    return tasks.at(0);
  }

  std::shared_ptr<FakeClock> clock_;
  TempDir conf_;
  TempDir work_;
  std::unique_ptr<config::Service> settings_;
};

TEST_F(TimezoneTaskTest, RetriesAfterGrowingDelaysUntilStoredThenStaysIdle) {
  LogCapture logs(log::Level::kInfo);
  // With auto-advance, each backoff sleep returns at once while the clock still records the time
  // asked for.
  clock_->SetAutoAdvance(true);
  auto dialer = std::make_shared<ScriptedDialer>(2, "Europe/Oslo");
  framework::task::Task task = MakeTask(dialer);
  EXPECT_EQ(task.duration, 5min);
  ASSERT_EQ(task.voters.size(), 1u);
  // The voter allows a run while no zone is stored.
  EXPECT_TRUE(task.voters[0]());

  // A default-constructed stop_token can never be stopped, so the handler only returns once a dial
  // succeeds and the zone is stored.
  task.stoppable_handler(std::stop_token());
  EXPECT_EQ(settings_->GetTimeZone(), "Europe/Oslo");
  // Two failing dials plus the third, successful one.
  EXPECT_EQ(dialer->Dials(), 3);
  // Each failure counts twice (Fail and Next): the second delay is already the second tier's.
  EXPECT_EQ(clock_->Slept(), 5min + 45min);
  EXPECT_EQ(logs.WithMessage("timezone task: backoff timeout: 5m0s").size(), 1u);
  EXPECT_EQ(logs.WithMessage("timezone task: backoff timeout: 45m0s").size(), 1u);
  EXPECT_EQ(logs.WithMessage("checker: failed to handle timezone check").size(), 2u);
  // Stored: the voter keeps the task idle.
  EXPECT_FALSE(task.voters[0]());
}

TEST_F(TimezoneTaskTest, StopEndsTheBackoffSleep) {
  // Enough failures that no dial within the test can succeed.
  auto dialer = std::make_shared<ScriptedDialer>(1000, "Europe/Oslo");
  framework::task::Task task = MakeTask(dialer);
  std::stop_source stop;
  std::thread run([&] { task.stoppable_handler(stop.get_token()); });
  // Waits until the handler is blocked in its first backoff sleep, so the stop request arrives
  // during the sleep and not before the first dial.
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  stop.request_stop();
  run.join();
  EXPECT_EQ(dialer->Dials(), 1);
  // An empty zone shows nothing was stored after the stop.
  EXPECT_EQ(settings_->GetTimeZone(), "");
}

TEST(TimezoneTaskWithoutComponent, GivesNoTask) {
  LogCapture logs(log::Level::kInfo);
  TempDir dir;
  dir.Write("config.json", "{}");
  config::Service settings(dir / "", dir / "");
  ASSERT_FALSE(settings.Load());
  // With a null component the task list is empty and a log line says why.
  EXPECT_TRUE(Task(settings, nullptr).empty());
  EXPECT_EQ(logs.WithMessage("checker: timezone service is not provided").size(), 1u);
}

}  // namespace
}  // namespace vlbodvar::internal::timezone
