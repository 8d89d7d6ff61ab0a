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

TEST(Builder, ValidationTextsFirstFailingRuleWins) {
  auto mqtt = std::make_shared<testing::FakeBus>();
  auto lifecycle = std::make_shared<lifecycle::Lifecycle>();
  struct Case {
    std::string name;
    Builder builder;
    std::string error;
  };
  std::vector<Case> cases{
      {"core app without anything", NewCoreAppBuilder(),
       "builder: it is required to provide MQTT broker instance"},
      {"no discovery", NewCoreAppBuilder().WithMQTT(mqtt),
       "builder: it is required to provide service discovery resource instance"},
      {"edge app without lifecycle",
       NewEdgeAppBuilder().WithMQTT(mqtt).WithServiceDiscovery(AppResource()),
       "builder: it is required for an edge app to provide a lifecycle service instance"},
      {"core app with lifecycle",
       NewCoreAppBuilder()
           .WithMQTT(mqtt)
           .WithServiceDiscovery(AppResource())
           .WithLifecycle(lifecycle),
       "builder: it is not allowed for a core app to provide a lifecycle service instance"},
      {"edge app, lifecycle but no transport",
       NewEdgeAppBuilder().WithServiceDiscovery(AppResource()).WithLifecycle(lifecycle),
       "builder: it is required to provide MQTT broker instance"},
      {"valid core app", NewCoreAppBuilder().WithMQTT(mqtt).WithServiceDiscovery(AppResource()),
       ""},
      {"valid edge app",
       NewEdgeAppBuilder()
           .WithMQTT(mqtt)
           .WithServiceDiscovery(AppResource())
           .WithLifecycle(lifecycle),
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = c.builder.Build();
    if (c.error.empty()) {
      ASSERT_TRUE(app.ok()) << app.error().Message();
      EXPECT_FALSE(app.value()->Wait()) << "a never started app does not block Wait";
    } else {
      ASSERT_FALSE(app.ok());
      EXPECT_EQ(app.error().Message(), c.error);
    }
  }
}

TEST_F(AppTest, RunStartsInOrderAnswersDiscoveryAndStopsInReverseOnSigterm) {
  auto app = BuildApp();
  auto run = RunUntilStarted(app);

  // Four distinct topics: the three given (one of them twice) and the discovery topic; no
  // factory-reset topic without resetters.
  const std::set<std::string> expected{kCmdTopic, kRspTopic, kRegistryTopic, kDiscovery};
  EXPECT_EQ(mqtt_->bus().Subscriptions(), expected);
  EXPECT_EQ(events_.Count("subscribe "), 4);

  const auto request = bus::NewNullMessage("cmd.discovery.request", "system");
  // Answered as it is received: no queue takes it.
  EXPECT_EQ(mqtt_->bus().Inject(kDiscovery, request), 0);
  ASSERT_TRUE(mqtt_->bus().WaitForSent(1));
  const auto report = mqtt_->bus().SentMessages().front();
  EXPECT_EQ(report.topic, "pt:j1/mt:evt/rt:discovery");
  EXPECT_EQ(report.msg.Type, "evt.discovery.report");
  EXPECT_EQ(report.msg.CorrelationID, request.UID);

  ASSERT_TRUE(WaitForEvents("task", 2));
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(run.get());

  // Start: transport, services, router, subscriptions, tasks.
  EXPECT_EQ(events_.First("mqtt.start"), 0);
  EXPECT_LT(events_.First("mqtt.start"), events_.First("service.start"));
  EXPECT_LT(events_.First("service.start"), events_.First("register main_router"));
  EXPECT_LT(events_.First("register main_router"), events_.First("subscribe "));
  EXPECT_LT(events_.Last("subscribe "), events_.First("task"));
  // Stop: tasks, unsubscriptions, router, services, disconnect.
  EXPECT_LT(events_.Last("task"), events_.First("unsubscribe "));
  EXPECT_EQ(events_.Count("unsubscribe "), 4);
  EXPECT_LT(events_.Last("unsubscribe "), events_.First("unregister main_router"));
  EXPECT_LT(events_.First("unregister main_router"), events_.First("service.stop"));
  EXPECT_LT(events_.First("service.stop"), events_.First("mqtt.stop"));
  EXPECT_EQ(events_.Last("mqtt.stop"), static_cast<int>(events_.All().size()) - 1);
  EXPECT_TRUE(mqtt_->bus().Subscriptions().empty());
  EXPECT_EQ(log_.WithMessage("application: the application is stopped").size(), 1u);

  // Stopping a stopped app does nothing and logs nothing.
  EXPECT_FALSE(app->Stop());
  EXPECT_EQ(log_.WithMessage("application: stopping the application").size(), 1u);
  EXPECT_FALSE(app->Wait());
}

TEST_F(AppTest, StartFailuresReturnAtOnceWithTheStepsText) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    std::string last_event;
  };
  const std::vector<Case> cases{
      {"service", [this] { service_->FailStart(Error("no disk")); },
       "application: failed to start a service: no disk", "service.start"},
      {"subscription", [this] { mqtt_->Refuse(kRspTopic); },
       "application: failed to subscribe to a topic " + kRspTopic + ": refused",
       "subscribe " + kRspTopic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->FailStart(Error());
    mqtt_->Refuse("");
    c.arrange();
    auto app = BuildApp();
    const size_t before = events_.All().size();
    Error err = app->Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(events_.All().back(), c.last_event);
    EXPECT_EQ(events_.First("task"), -1);
    // Not running: Wait returns at once and Stop does nothing.
    EXPECT_FALSE(app->Wait());
    EXPECT_FALSE(app->Stop());
    EXPECT_EQ(events_.Count("service.stop"), 0);
    EXPECT_GT(events_.All().size(), before);
    mqtt_->Stop();
  }
  EXPECT_TRUE(log_.WithMessage("application: the application is started").empty());
}

TEST_F(AppTest, RunFailsWhenTheTransportCannotConnectAndStartsNothingElse) {
  mqtt_->bus().FailStart(Error("Connection refused"));
  auto app = BuildApp();
  Error err = app->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "application: failed to start the MQTT broker: Connection refused");
  EXPECT_FALSE(err.Cause().IsNil());
  EXPECT_EQ(events_.All(), std::vector<std::string>{"mqtt.start"});
}

// A stop signal while the transport is still trying to connect ends the connect loop at once
// instead of after minutes of retries, and the run ends as a requested stop.
TEST_F(AppTest, SignalDuringTheConnectLoopEndsTheStart) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    events_.Clear();
    mqtt_ = std::make_shared<RecordingTransport>(events_);
    mqtt_->HoldStart();
    auto app = BuildApp();
    auto run = std::async(std::launch::async, [app] { return app->Run(); });
    ASSERT_TRUE(mqtt_->WaitUntilStartWaits());
    ASSERT_EQ(kill(getpid(), signal_number), 0);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    // A stop that was asked for is not a failure.
    EXPECT_FALSE(run.get());
    EXPECT_EQ(events_.All(), (std::vector<std::string>{"mqtt.start", "mqtt.stop"}));
  }
  EXPECT_EQ(log_.WithMessage("application: the start was cut short by a stop signal").size(), 2u);
}

// With the broker gone the clean session has left nothing to unsubscribe: the stop skips the
// unsubscriptions and still stops everything else.
TEST_F(AppTest, StopWhileTheConnectionIsDownSkipsTheUnsubscriptions) {
  auto app = BuildApp();
  auto run = RunUntilStarted(app);
  mqtt_->LoseConnection();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_EQ(events_.Count("unsubscribe "), 0);
  EXPECT_GE(events_.First("unregister main_router"), 0);
  EXPECT_GE(events_.First("service.stop"), 0);
  EXPECT_GE(events_.First("mqtt.stop"), 0);
  EXPECT_EQ(log_.WithMessage("application: the application is stopped").size(), 1u);
}

TEST_F(AppTest, StopFailuresReachRunAndLeaveTheAppRunning) {
  struct Case {
    std::string name;
    std::function<void(bool)> fail;
    std::string error;
  };
  const std::vector<Case> cases{
      {"service", [this](bool on) { service_->FailStop(on ? Error("stuck") : Error()); },
       "application: failed to stop a service: stuck"},
      {"unsubscription", [this](bool on) { mqtt_->Refuse(on ? kRegistryTopic : ""); },
       "application: failed to unsubscribe to a topic " + kRegistryTopic + ": refused"},
  };
  size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = BuildApp();
    auto run = std::async(std::launch::async, [app] { return app->Run(); });
    // The signal must find the start complete: during the start it cuts the connection short.
    ++started;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log_.WithMessage("application: the application is started").size() < started) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(10ms);
    }
    c.fail(true);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    Error err = run.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(events_.Count("mqtt.stop"), 0);
    // Still marked running: a later stop starts again from the first step and meets the task
    // manager that was stopped the first time.
    c.fail(false);
    err = app->Stop();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "application: failed to stop the task manager: task manager: cannot be stopped "
              "as it is already not running");
    EXPECT_EQ(events_.Count("mqtt.stop"), 0);
    mqtt_->Stop();
    events_.Clear();
  }
}

TEST_F(AppTest, FactoryResetEventStopsTheAppAndRunReturnsTheResetResult) {
  auto app = BuildApp({std::make_shared<RecordingResetter>(events_)});
  auto run = RunUntilStarted(app);
  EXPECT_EQ(mqtt_->bus().Subscriptions().count("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1"), 1u);

  mqtt_->bus().Inject("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1",
                      bus::NewNullMessage("evt.gateway.factory_reset", "gateway"));
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  Error err = run.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "application: failed to factory reset application data: wipe failed");
  EXPECT_LT(events_.First("mqtt.stop"), events_.First("reset"));
  EXPECT_EQ(
      log_.WithMessage("application: performing factory reset of the application data").size(), 1u);
  EXPECT_TRUE(
      log_.WithMessage("application: factory reset of the application data is completed").empty());
  EXPECT_FALSE(app->Wait());
}

// The supervisor link (readiness for the service manager) starts once the app serves and stops
// before anything else.

}  // namespace
}  // namespace vlbodvar::framework::root::app_test
