/*
 * Exercises the root application runtime end to end against recording fakes. The transport wraps a
 * FakeBus, and the service, resetter and supervisors append named entries to one shared Events
 * log, so tests check the order of start and stop steps by comparing the positions of entry
 * prefixes. AppTest builds a core app around the fixture's transport and service, runs it on an
 * async thread, and waits for the "started" log line before sending SIGTERM or SIGINT to its own
 * process. Faults are set on the fakes under their own mutexes while the runtime's threads read
 * them. A fake clock drives the heartbeat test, so the run loop's sleeps end only when the test
 * advances time.
 */
#include "framework/root/app.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <condition_variable>

#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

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
  // Threads created later inherit this mask. The result is not checked here but in the AppTest
  // constructor, so a failed mask shows up as a failure in every fixture test.
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

const std::string kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
const std::string kRspTopic = "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:1";
const std::string kRegistryTopic =
    "pt:j1/mt:evt/rt:cloud/rn:backend-service/ad:hub-update-registry";
// Expected among the subscriptions the runtime makes by itself, next to the topics the builder is
// given.
const std::string kDiscovery = "pt:j1/mt:cmd/rt:discovery";

// Thread-safe log of event names. Runtime threads add to it while the test thread reads, so every
// read works on a copy taken under the lock.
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
    // Each call takes its own snapshot, so two queries made while threads still add entries can
    // see different lengths.
    const auto all = All();
    for (size_t i = 0; i < all.size(); ++i) {
      // rfind(prefix, 0) can match only at position 0, so this is a starts-with test. For example
      // "unsubscribe x" does not match the prefix "subscribe ".
      if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  int Last(const std::string& prefix) const {
    const auto all = All();
    // Counts down without size_t underflow. With 3 events it visits 2, 1, 0 and then stops.
    for (size_t i = all.size(); i-- > 0;) {
      if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  // Uses the same starts-with rule, so Count("subscribe ") leaves out every "unsubscribe ..."
  // entry.
  int Count(const std::string& prefix) const {
    const auto all = All();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The in-process bus, recording the calls the runtime makes; it can refuse a chosen topic,
// lose its connection, or hold its start like a connect loop facing an unreachable broker.
class RecordingTransport final : public bus::transport::Transport {
 public:
  explicit RecordingTransport(Events& events) : events_(events) {}

  // The start is recorded even when held, so a held start and a failed start each leave exactly
  // one "mqtt.start".
  Error Start() override {
    events_.Add("mqtt.start");
    {
      std::unique_lock lock(mutex_);
      if (hold_start_) {
        // Like the connect loop: only Stop ends it, and the start then fails.
        start_waiting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return stopped_; });
        // Only Stop releases a held start, so this error always follows a call to Stop on the
        // transport.
        return Error("stopped while connecting");
      }
      // Clears a stop left from an earlier run, so the next held start blocks again instead of
      // returning at once.
      stopped_ = false;
    }
    return bus_.Start();
  }
  // Sets the flag under the lock and notifies after releasing it. This also wakes a held Start
  // before the FakeBus is stopped.
  void Stop() override {
    events_.Add("mqtt.stop");
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
    bus_.Stop();
  }
  // Reads the FakeBus state, so LoseConnection makes this false without any "mqtt.stop" entry.
  bool IsConnected() const override { return bus_.IsConnected(); }
  Error Subscribe(const std::string& topic) override {
    events_.Add("subscribe " + topic);
    // The attempt is recorded before the refusal, so a refused topic still appears as the last
    // event in the start-failure cases.
    if (Refused(topic)) return Error("refused");
    return bus_.Subscribe(topic);
  }
  Error Unsubscribe(const std::string& topic) override {
    events_.Add("unsubscribe " + topic);
    if (Refused(topic)) return Error("refused");
    return bus_.Unsubscribe(topic);
  }
  // Not recorded, so the event log shows only explicit per-topic unsubscriptions.
  void UnsubscribeAll() override { bus_.UnsubscribeAll(); }
  // All three registration variants record the same "register <name>" entry, so order checks do
  // not depend on which variant the router uses.
  void RegisterChannel(const std::string& name, bus::transport::MessageCh ch) override {
    events_.Add("register " + name);
    bus_.RegisterChannel(name, std::move(ch));
  }
  void RegisterChannelWithFilter(const std::string& name, bus::transport::MessageCh ch,
                                 bus::transport::ZentFilter filter) override {
    events_.Add("register " + name);
    bus_.RegisterChannelWithFilter(name, std::move(ch), std::move(filter));
  }
  void RegisterChannelWithFilterFunc(const std::string& name, bus::transport::MessageCh ch,
                                     bus::transport::FilterFunc filter) override {
    events_.Add("register " + name);
    bus_.RegisterChannelWithFilterFunc(name, std::move(ch), std::move(filter));
  }
  void UnregisterChannel(const std::string& name) override {
    events_.Add("unregister " + name);
    bus_.UnregisterChannel(name);
  }
  std::string DefaultSource() const override { return bus_.DefaultSource(); }
  using Publisher::Publish;
  using Publisher::PublishToTopic;
  using Publisher::RespondToRequest;
  // Publishing passes straight through and is not recorded. Tests read published messages from the
  // FakeBus's sent list.
  Error Publish(bus::Address& addr, bus::ZentMessage& msg) override {
    return bus_.Publish(addr, msg);
  }
  Error PublishToTopic(const std::string& topic, bus::ZentMessage& msg) override {
    return bus_.PublishToTopic(topic, msg);
  }
  Error RespondToRequest(const bus::ZentMessage& request, bus::ZentMessage& response) override {
    return bus_.RespondToRequest(request, response);
  }
  Error PublishSync(bus::Address& addr, bus::ZentMessage& msg) override {
    return bus_.PublishSync(addr, msg);
  }

  // Set by the test thread while the runtime's threads read them.
  void Refuse(std::string topic) {
    std::lock_guard lock(mutex_);
    refused_topic_ = std::move(topic);
  }
  void HoldStart() {
    std::lock_guard lock(mutex_);
    hold_start_ = true;
  }
  // True once a held Start is waiting on cv_, false if that takes more than 60 seconds.
  bool WaitUntilStartWaits() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return start_waiting_; });
  }
  // The broker went away: the connection is down until a restart.
  void LoseConnection() { bus_.Stop(); }

  // Gives tests direct access for injecting messages, reading subscriptions and failing the bus's
  // own start.
  testing::FakeBus& bus() { return bus_; }

 private:
  // Exact string match only; wildcards are not interpreted.
  bool Refused(const std::string& topic) {
    std::lock_guard lock(mutex_);
    return topic == refused_topic_;
  }

  // A reference, so the Events object must outlive the transport. AppTest declares events_ before
  // the fakes for this reason.
  Events& events_;
  testing::FakeBus bus_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string refused_topic_;
  bool hold_start_ = false;
  bool start_waiting_ = false;
  bool stopped_ = false;
};

// Records each Start and Stop, then returns whatever error the test configured. A
// default-constructed Error counts as success, which is how FailStart(Error()) clears a fault.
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

// Always fails, so the factory-reset test can check that the reset error comes back from Run.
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
  auto mqtt = std::make_shared<testing::FakeBus>();
  auto lifecycle = std::make_shared<lifecycle::Lifecycle>();
  struct Case {
    std::string name;
    Builder builder;
    std::string error;
  };
  // Each builder fails on its first broken rule. "edge app, lifecycle but no transport" has
  // discovery and a lifecycle but still gets the MQTT message, and "no discovery" gets the
  // discovery text only once MQTT is set.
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
      // A built app that was never started returns from Wait at once with no error.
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

  // kCmdTopic is given in both subscription calls, so the runtime's handling of a repeated topic
  // shows in the subscription set. The task adds "task" every 20 ms.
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
    // Run blocks until the app stops, so it runs on its own thread and the future carries its
    // error.
    auto result = std::async(std::launch::async, [app] { return app->Run(); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log_.WithMessage("application: the application is started").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      // Leaves the loop early when Run has already returned, such as after a failed start, instead
      // of polling for the full 60 seconds.
      if (result.wait_for(10ms) == std::future_status::ready) break;
    }
    // Exactly one started line; a second would mean a repeated start.
    EXPECT_EQ(log_.WithMessage("application: the application is started").size(), 1u);
    return result;
  }

  // Polls every 10 ms until at least `count` entries with the prefix exist. Returns false after 60
  // seconds.
  bool WaitForEvents(const std::string& prefix, int count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (events_.Count(prefix) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Captures from info level up, which includes the started, stopping and stopped lines the tests
  // look for.
  testing::LogCapture log_{log::Level::kInfo};
  Events events_;
  // Members are built in declaration order, so events_ already exists when these fakes take a
  // reference to it.
  std::shared_ptr<RecordingTransport> mqtt_ = std::make_shared<RecordingTransport>(events_);
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>(events_);
};

TEST_F(AppTest, RunStartsInOrderAnswersDiscoveryAndStopsInReverseOnSigterm) {
  auto app = BuildApp();
  auto run = RunUntilStarted(app);

  // Four distinct topics: the three given (one of them twice) and the discovery topic; no
  // factory-reset topic without resetters.
  const std::set<std::string> expected{kCmdTopic, kRspTopic, kRegistryTopic, kDiscovery};
  // Subscriptions is a set, so the repeated kCmdTopic appears once. The count of 4 shows subscribe
  // was also called only once per distinct topic.
  EXPECT_EQ(mqtt_->bus().Subscriptions(), expected);
  EXPECT_EQ(events_.Count("subscribe "), 4);

  const auto request = bus::NewNullMessage("cmd.discovery.request", "system");
  // Answered as it is received: no queue takes it.
  EXPECT_EQ(mqtt_->bus().Inject(kDiscovery, request), 0);
  // Waits for the discovery report the runtime publishes in reply.
  ASSERT_TRUE(mqtt_->bus().WaitForSent(1));
  const auto report = mqtt_->bus().SentMessages().front();
  EXPECT_EQ(report.topic, "pt:j1/mt:evt/rt:discovery");
  EXPECT_EQ(report.msg.Type, "evt.discovery.report");
  // The report is tied to the request through its CorrelationID, which equals the request's UID.
  EXPECT_EQ(report.msg.CorrelationID, request.UID);

  // Two task runs prove the task manager was running before the stop.
  ASSERT_TRUE(WaitForEvents("task", 2));
  // Sent to the whole process. Every thread blocks the signal, so it is taken by the runtime's
  // signal thread.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  // A stop caused by a signal makes Run return no error.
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
  // mqtt.stop is the final entry, so nothing ran after the disconnect.
  EXPECT_EQ(events_.Last("mqtt.stop"), static_cast<int>(events_.All().size()) - 1);
  EXPECT_TRUE(mqtt_->bus().Subscriptions().empty());
  EXPECT_EQ(log_.WithMessage("application: the application is stopped").size(), 1u);

  // Stopping a stopped app does nothing and logs nothing.
  EXPECT_FALSE(app->Stop());
  // Still one stopping line, so the second Stop did no work.
  EXPECT_EQ(log_.WithMessage("application: stopping the application").size(), 1u);
  EXPECT_FALSE(app->Wait());
}

// Each case clears both faults, arranges one, and calls Start directly instead of Run. The error
// names the failing step, and the last event is that step, so no later step ran.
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
    // The log grew, so the steps before the failure did run.
    EXPECT_GT(events_.All().size(), before);
    // The app's own Stop does nothing here, so the transport the failed start connected is stopped
    // by hand before the next case reuses it.
    mqtt_->Stop();
  }
  EXPECT_TRUE(log_.WithMessage("application: the application is started").empty());
}

TEST_F(AppTest, RunFailsWhenTheTransportCannotConnectAndStartsNothingElse) {
  // RecordingTransport::Start passes on the FakeBus's result, so this error becomes the
  // transport's start error.
  mqtt_->bus().FailStart(Error("Connection refused"));
  auto app = BuildApp();
  Error err = app->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "application: failed to start the MQTT broker: Connection refused");
  // The runtime wraps the transport error as the cause instead of only copying its text.
  EXPECT_FALSE(err.Cause().IsNil());
  // Nothing besides the transport start was attempted.
  EXPECT_EQ(events_.All(), std::vector<std::string>{"mqtt.start"});
}

// A stop signal while the transport is still trying to connect ends the connect loop at once
// instead of after minutes of retries, and the run ends as a requested stop.
TEST_F(AppTest, SignalDuringTheConnectLoopEndsTheStart) {
  // Each signal gets a new held transport. It is swapped in before BuildApp because BuildApp reads
  // mqtt_.
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    events_.Clear();
    mqtt_ = std::make_shared<RecordingTransport>(events_);
    mqtt_->HoldStart();
    auto app = BuildApp();
    auto run = std::async(std::launch::async, [app] { return app->Run(); });
    // The signal is sent only after Start is blocked, so it lands during the connect loop and not
    // before Run began.
    ASSERT_TRUE(mqtt_->WaitUntilStartWaits());
    ASSERT_EQ(kill(getpid(), signal_number), 0);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    // A stop that was asked for is not a failure.
    EXPECT_FALSE(run.get());
    // The only step after the held start is the runtime stopping the transport.
    EXPECT_EQ(events_.All(), (std::vector<std::string>{"mqtt.start", "mqtt.stop"}));
  }
  // One cut-short line per signal, because the log capture is kept across both iterations.
  EXPECT_EQ(log_.WithMessage("application: the start was cut short by a stop signal").size(), 2u);
}

// With the broker gone the clean session has left nothing to unsubscribe: the stop skips the
// unsubscriptions and still stops everything else.
TEST_F(AppTest, StopWhileTheConnectionIsDownSkipsTheUnsubscriptions) {
  auto app = BuildApp();
  auto run = RunUntilStarted(app);
  // Stops only the FakeBus, so IsConnected turns false while the runtime still counts the
  // transport as started.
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

// Each case makes one stop step fail after a normal start. The error must come back from Run, and
// the disconnect step must not be reached.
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
  // The log capture keeps lines from earlier cases, so waiting for the count to reach `started`
  // waits for this case's own start.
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
    // The fault is armed only after the start finished, so the start itself succeeds.
    c.fail(true);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    Error err = run.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    // The failed step ended the stop before the disconnect.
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
    // The app never reached its own disconnect, so the transport is stopped here before the next
    // case reuses it.
    mqtt_->Stop();
    // Clears the log so the next case's counts start from zero.
    events_.Clear();
  }
}

TEST_F(AppTest, FactoryResetEventStopsTheAppAndRunReturnsTheResetResult) {
  // With a resetter, the runtime also subscribes to the gateway topic checked below.
  auto app = BuildApp({std::make_shared<RecordingResetter>(events_)});
  auto run = RunUntilStarted(app);
  EXPECT_EQ(mqtt_->bus().Subscriptions().count("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1"), 1u);

  // This event alone ends Run; no signal is sent.
  mqtt_->bus().Inject("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1",
                      bus::NewNullMessage("evt.gateway.factory_reset", "gateway"));
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  Error err = run.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "application: failed to factory reset application data: wipe failed");
  // The transport is stopped before the reset runs.
  EXPECT_LT(events_.First("mqtt.stop"), events_.First("reset"));
  EXPECT_EQ(
      log_.WithMessage("application: performing factory reset of the application data").size(), 1u);
  // The completion line is missing because the reset failed.
  EXPECT_TRUE(
      log_.WithMessage("application: factory reset of the application data is completed").empty());
  EXPECT_FALSE(app->Wait());
}

// The supervisor link (readiness for the service manager) starts once the app serves and stops
// before anything else.
TEST_F(AppTest, TheSupervisorStartsLastAndStopsFirst) {
  // HeartbeatPeriod returns nullopt, so this supervisor gets no heartbeat loop and only its start
  // and stop are ordered.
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
  // Start and Stop are called directly, without Run, so no signal thread is involved.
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
    // Notifies before blocking, so WaitForBeats sees the new beat even while this call stays held.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }

  // Hold(false) wakes a blocked Heartbeat through the same condition variable.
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
  // Mutable so the const readers Beats and BeatsAfterStop can lock it.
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
  // Captures a copy of the app's shared_ptr and the promise by reference. The id is set before Run
  // so the test knows which thread runs the loop.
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
  // 14 s is short of the 15 s period, so no beat yet. The extra second reaches it.
  clock->Advance(14s);
  EXPECT_TRUE(supervisor->Beats().empty());
  clock->Advance(1s);
  ASSERT_TRUE(supervisor->WaitForBeats(1));
  // The beat came from the thread that called Run, not from a worker.
  EXPECT_EQ(supervisor->Beats(), std::vector<std::thread::id>{runner});

  // The second beat stalls the loop: an hour passes without a third.
  supervisor->Hold(true);
  ASSERT_TRUE(clock->WaitForSleepers(1, 60s));
  clock->Advance(15s);
  ASSERT_TRUE(supervisor->WaitForBeats(2));
  const int sleeps = clock->Sleeps();
  clock->Advance(1h);
  EXPECT_EQ(supervisor->Beats().size(), 2u);
  // An unchanged sleep count shows the loop never slept again while it was stalled.
  EXPECT_EQ(clock->Sleeps(), sleeps);

  // Unstalled, the loop beats again one period later.
  supervisor->Hold(false);
  // Once released, the loop sleeps again, and one more 15 s step gives the third beat.
  ASSERT_TRUE(clock->WaitForSleepers(1, 60s));
  clock->Advance(15s);
  ASSERT_TRUE(supervisor->WaitForBeats(3));
  EXPECT_EQ(supervisor->Beats(), std::vector<std::thread::id>(3, runner));

  ASSERT_TRUE(clock->WaitForSleepers(1, 60s));
  // Stopped while the loop sleeps, so no beat is in progress.
  ASSERT_FALSE((*app)->Stop());
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  // An hour after the stop brings no beat, so the loop ended with Run.
  clock->Advance(1h);
  EXPECT_EQ(supervisor->Beats().size(), 3u);
  EXPECT_EQ(supervisor->BeatsAfterStop(), 0);
}

}  // namespace
}  // namespace vlbodvar::framework::root
