// The supervisor's place in the start and stop order, and its heartbeats.
#include "framework/root/app.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app_fixture.h"

namespace vlbodvar::framework::root::app_test {
namespace {

using namespace std::chrono_literals;
using common::Error;

TEST_F(AppTest, TheSupervisorStartsLastAndStopsFirst) {
  class RecordingSupervisor final : public Supervisor {
   public:
    explicit RecordingSupervisor(Events& events) : events_(events) {}
    Error Start() override {
      events_.Add("supervisor.start");
      return {};
    }
    Error Stop() override {
      events_.Add("supervisor.stop");
      return {};
    }
    std::optional<common::Clock::Duration> HeartbeatPeriod() const override { return std::nullopt; }
    void Heartbeat() override { events_.Add("supervisor.heartbeat"); }

   private:
    Events& events_;
  };
  auto app = NewCoreAppBuilder()
                 .WithMQTT(mqtt_)
                 .WithServiceDiscovery(AppResource())
                 .WithTopicSubscription(kCmdTopic)
                 .WithServices({service_})
                 .WithSupervisor(std::make_shared<RecordingSupervisor>(events_))
                 .Build();
  ASSERT_TRUE(app.ok());
  ASSERT_FALSE((*app)->Start());
  ASSERT_FALSE((*app)->Stop());

  EXPECT_LT(events_.First("service.start"), events_.First("supervisor.start"));
  EXPECT_LT(events_.Last("subscribe "), events_.First("supervisor.start"));
  EXPECT_EQ(events_.Count("supervisor.start"), 1);
  EXPECT_LT(events_.First("supervisor.stop"), events_.First("unsubscribe "));
  EXPECT_LT(events_.First("supervisor.stop"), events_.First("service.stop"));
  EXPECT_EQ(events_.Count("supervisor.stop"), 1);
}

// A supervisor whose heartbeat records the calling thread and can be held, as a stalled loop.
class HeldSupervisor final : public Supervisor {
 public:
  Error Start() override { return {}; }
  Error Stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    return {};
  }
  std::optional<common::Clock::Duration> HeartbeatPeriod() const override { return 15s; }
  void Heartbeat() override {
    std::unique_lock lock(mutex_);
    beats_.push_back(std::this_thread::get_id());
    if (stopped_) ++beats_after_stop_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }

  void Hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    cv_.notify_all();
  }
  bool WaitForBeats(size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return beats_.size() >= count; });
  }
  std::vector<std::thread::id> Beats() const {
    std::lock_guard lock(mutex_);
    return beats_;
  }
  int BeatsAfterStop() const {
    std::lock_guard lock(mutex_);
    return beats_after_stop_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread::id> beats_;
  bool held_ = false;
  bool stopped_ = false;
  int beats_after_stop_ = 0;
};

// The heartbeats that feed the service manager's watchdog come from the loop of the thread that
// runs the app, at the supervisor's period: while that loop is stalled none come, however much
// time passes, and none follow the stop.
TEST_F(AppTest, HeartbeatsComeFromRunsOwnLoopAndStopWhileItStalls) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto supervisor = std::make_shared<HeldSupervisor>();
  auto app = NewCoreAppBuilder()
                 .WithMQTT(mqtt_)
                 .WithClock(clock)
                 .WithServiceDiscovery(AppResource())
                 .WithTopicSubscription(kCmdTopic)
                 .WithSupervisor(supervisor)
                 .Build();
  ASSERT_TRUE(app.ok());
  std::promise<std::thread::id> run_thread;
  auto run = std::async(std::launch::async, [app = *app, &run_thread] {
    run_thread.set_value(std::this_thread::get_id());
    return app->Run();
  });
  const std::thread::id runner = run_thread.get_future().get();
  // Whatever fails below, the loop is let go and the app stopped, so that Run returns.
  struct Release {
    ~Release() {
      supervisor->Hold(false);
      (void)app->Stop();
    }
    std::shared_ptr<HeldSupervisor> supervisor;
    std::shared_ptr<App> app;
  } release{supervisor, *app};

  // Nothing else sleeps on this clock: the one sleeper is Run's loop.
  ASSERT_TRUE(clock->WaitForSleepers(1, 60s));
  clock->Advance(14s);
  EXPECT_TRUE(supervisor->Beats().empty());
  clock->Advance(1s);
  ASSERT_TRUE(supervisor->WaitForBeats(1));
  EXPECT_EQ(supervisor->Beats(), std::vector<std::thread::id>{runner});

  // The second beat stalls the loop: an hour passes without a third.
  supervisor->Hold(true);
  ASSERT_TRUE(clock->WaitForSleepers(1, 60s));
  clock->Advance(15s);
  ASSERT_TRUE(supervisor->WaitForBeats(2));
  const int sleeps = clock->Sleeps();
  clock->Advance(1h);
  EXPECT_EQ(supervisor->Beats().size(), 2u);
  EXPECT_EQ(clock->Sleeps(), sleeps);

  // Unstalled, the loop beats again one period later.
  supervisor->Hold(false);
  ASSERT_TRUE(clock->WaitForSleepers(1, 60s));
  clock->Advance(15s);
  ASSERT_TRUE(supervisor->WaitForBeats(3));
  EXPECT_EQ(supervisor->Beats(), std::vector<std::thread::id>(3, runner));

  ASSERT_TRUE(clock->WaitForSleepers(1, 60s));
  ASSERT_FALSE((*app)->Stop());
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  clock->Advance(1h);
  EXPECT_EQ(supervisor->Beats().size(), 3u);
  EXPECT_EQ(supervisor->BeatsAfterStop(), 0);
}

}  // namespace
}  // namespace vlbodvar::framework::root::app_test
