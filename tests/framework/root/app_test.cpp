#include "framework/root/app.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "bus/transport/mqtt_transport.h"
#include "bus/uuid.h"
#include "support/bus_peer.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"

namespace vlbodvar::framework::root {
namespace {

using namespace std::chrono_literals;
using common::Error;

// As the entry point does: SIGINT and SIGTERM are blocked in every thread before any starts,
// so the runtime's signal thread takes them.
const bool kSignalsBlocked = [] {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

const std::string kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
const std::string kRspTopic = "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:1";
const std::string kRegistryTopic =
    "pt:j1/mt:evt/rt:cloud/rn:backend-service/ad:hub-update-registry";
const std::string kDiscovery = "pt:j1/mt:cmd/rt:discovery";

class Events {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Position of the first (or last) event starting with `prefix`; -1 when none.
  int First(const std::string& prefix) const {
    const auto all = All();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  int Last(const std::string& prefix) const {
    const auto all = All();
    for (size_t i = all.size(); i-- > 0;) {
      if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  int Count(const std::string& prefix) const {
    const auto all = All();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The real transport, recording the calls the runtime makes and refusing chosen topics.
class RecordingTransport final : public bus::transport::MqttTransport {
 public:
  RecordingTransport(const std::string& uri, Events& events)
      : MqttTransport(uri, "vlb-app-" + bus::NewUUID(), "", "", true, 1, 1), events_(events) {
    SetDefaultSource("vlbodvar");
  }
  Error Start() override {
    events_.Add("mqtt.start");
    return MqttTransport::Start();
  }
  void Stop() override {
    events_.Add("mqtt.stop");
    MqttTransport::Stop();
  }
  Error Subscribe(const std::string& topic) override {
    events_.Add("subscribe " + topic);
    if (Refused(topic)) return Error("refused");
    return MqttTransport::Subscribe(topic);
  }
  Error Unsubscribe(const std::string& topic) override {
    events_.Add("unsubscribe " + topic);
    if (Refused(topic)) return Error("refused");
    return MqttTransport::Unsubscribe(topic);
  }
  void RegisterChannel(const std::string& name, bus::transport::MessageCh ch) override {
    events_.Add("register " + name);
    MqttTransport::RegisterChannel(name, std::move(ch));
  }
  void UnregisterChannel(const std::string& name) override {
    events_.Add("unregister " + name);
    MqttTransport::UnregisterChannel(name);
  }

  // Set by the test thread while the runtime's threads read it.
  void Refuse(std::string topic) {
    std::lock_guard lock(mutex_);
    refused_topic_ = std::move(topic);
  }

 private:
  bool Refused(const std::string& topic) {
    std::lock_guard lock(mutex_);
    return topic == refused_topic_;
  }

  Events& events_;
  std::mutex mutex_;
  std::string refused_topic_;
};

class RecordingService final : public Service {
 public:
  explicit RecordingService(Events& events) : events_(events) {}
  Error Start() override {
    events_.Add("service.start");
    std::lock_guard lock(mutex_);
    return start_error_;
  }
  Error Stop() override {
    events_.Add("service.stop");
    std::lock_guard lock(mutex_);
    return stop_error_;
  }
  // Set by the test thread while the runtime's threads read them.
  void FailStart(Error err) {
    std::lock_guard lock(mutex_);
    start_error_ = std::move(err);
  }
  void FailStop(Error err) {
    std::lock_guard lock(mutex_);
    stop_error_ = std::move(err);
  }

 private:
  std::mutex mutex_;
  Error start_error_;
  Error stop_error_;
  Events& events_;
};

class RecordingResetter final : public Resetter {
 public:
  explicit RecordingResetter(Events& events) : events_(events) {}
  Error Reset() override {
    events_.Add("reset");
    return Error("wipe failed");
  }

 private:
  Events& events_;
};

discovery::Resource AppResource() {
  discovery::Resource r;
  r.ResourceName = "vlbodvar";
  r.ResourceType = "app";
  r.ResourceFullName = "VL Bodvar";
  r.Version = "1";
  r.InstanceID = "1";
  return r;
}

TEST(Builder, ValidationTextsFirstFailingRuleWins) {
  auto mqtt = bus::transport::NewMqttTransport("tcp://127.0.0.1:1", "id", "", "", true, 1, 1);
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

class AppTest : public ::testing::Test {
 protected:
  AppTest() { EXPECT_TRUE(kSignalsBlocked); }

  std::shared_ptr<App> BuildApp(std::vector<std::shared_ptr<Resetter>> resetters = {}) {
    auto app = NewCoreAppBuilder()
                   .WithMQTT(mqtt_)
                   .WithServiceDiscovery(AppResource())
                   .WithTopicSubscription(kCmdTopic, kRspTopic)
                   .WithTopicSubscription({kRegistryTopic, kCmdTopic})
                   .WithTask({task::New([this] { events_.Add("task"); }, 20ms)})
                   .WithServices({service_})
                   .WithResetters(resetters)
                   .Build();
    EXPECT_TRUE(app.ok());
    return app.value();
  }

  // Runs the app on a thread of its own and waits until it has started.
  std::future<Error> RunUntilStarted(const std::shared_ptr<App>& app) {
    auto result = std::async(std::launch::async, [app] { return app->Run(); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log_.WithMessage("application: the application is started").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      if (result.wait_for(10ms) == std::future_status::ready) break;
    }
    EXPECT_EQ(log_.WithMessage("application: the application is started").size(), 1u);
    return result;
  }

  bool WaitForEvents(const std::string& prefix, int count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (events_.Count(prefix) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  testing::LogCapture log_{log::Level::kInfo};
  testing::MosquittoBroker broker_;
  Events events_;
  std::shared_ptr<RecordingTransport> mqtt_ =
      std::make_shared<RecordingTransport>(broker_.uri(), events_);
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>(events_);
};

TEST_F(AppTest, RunStartsInOrderAnswersDiscoveryAndStopsInReverseOnSigterm) {
  auto app = BuildApp();
  auto run = RunUntilStarted(app);

  // Four distinct topics: the three given (one of them twice) and the discovery topic; no
  // factory-reset topic without resetters.
  std::map<std::string, uint8_t> expected{
      {kCmdTopic, 1}, {kRspTopic, 1}, {kRegistryTopic, 1}, {kDiscovery, 1}};
  EXPECT_EQ(mqtt_->Subscriptions(), expected);
  EXPECT_EQ(events_.Count("subscribe "), 4);

  testing::BusPeer peer(broker_.uri(), {"pt:j1/mt:evt/#"});
  const std::string uid =
      peer.Send(kDiscovery, bus::NewNullMessage("cmd.discovery.request", "system"));
  auto report = peer.AwaitAnswer(uid);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Topic, "pt:j1/mt:evt/rt:discovery");
  EXPECT_EQ(report->Payload->Type, "evt.discovery.report");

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
  EXPECT_TRUE(mqtt_->Subscriptions().empty());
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

TEST_F(AppTest, RunFailsWhenNoBrokerListensAndStartsNothingElse) {
  const int port = testing::MosquittoBroker::FreePort();
  auto mqtt =
      std::make_shared<RecordingTransport>("tcp://127.0.0.1:" + std::to_string(port), events_);
  mqtt->SetStartAutoRetryCount(3);  // two attempts
  mqtt->SetStartRetrySleep([](std::chrono::seconds) {});
  auto app = NewCoreAppBuilder()
                 .WithMQTT(mqtt)
                 .WithServiceDiscovery(AppResource())
                 .WithServices({service_})
                 .Build();
  ASSERT_TRUE(app.ok());
  Error err = app.value()->Run();
  ASSERT_TRUE(err);
  const std::string prefix = "application: failed to start the MQTT broker: ";
  EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
  EXPECT_GT(err.Message().size(), prefix.size());
  EXPECT_FALSE(err.Cause().IsNil());
  EXPECT_EQ(events_.All(), std::vector<std::string>{"mqtt.start"});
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = BuildApp();
    auto run = std::async(std::launch::async, [app] { return app->Run(); });
    ASSERT_TRUE(WaitForEvents("task", 1));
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
  EXPECT_EQ(mqtt_->Subscriptions().count("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1"), 1u);

  testing::BusPeer peer(broker_.uri(), {});
  peer.Send("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1",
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

}  // namespace
}  // namespace vlbodvar::framework::root
