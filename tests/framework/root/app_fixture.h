/*
 * Provides the fixture the application runtime tests share. Every fake appends to one Events log
 * under a mutex, so a test can compare the positions of starts, subscriptions and stops made on
 * different threads. The transport forwards to a FakeBus, can refuse one chosen topic, and can
 * hold Start until Stop is called. The service has settable start and stop errors, and the
 * resetter always fails. AppTest builds an App from these, runs it on its own thread, and treats a
 * captured log line as the sign that startup has finished.
 */
#pragma once

// The application runtime under test: a transport, services and resetters that record what the
// runtime does to them, in order.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "framework/root/app.h"
#include "support/eventually.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace vlbodvar::framework::root::app_test {

using namespace std::chrono_literals;
using common::Error;

// As the entry point does: SIGINT and SIGTERM are blocked in every thread before any starts,
// so the runtime's signal thread takes them.
inline const bool kSignalsBlocked = [] {
  // This runs once during static initialisation, before any test creates a thread, so every later
  // thread inherits the blocked mask. pthread_sigmask returns 0 on success, and each AppTest
  // constructor checks the result.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

inline const std::string kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
inline const std::string kRspTopic = "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:1";
inline const std::string kRegistryTopic =
    "pt:j1/mt:evt/rt:cloud/rn:backend-service/ad:hub-update-registry";
inline const std::string kDiscovery = "pt:j1/mt:cmd/rt:discovery";

// A log of strings in the order they were added, safe to use from several threads. Each query
// copies the whole list under the lock and then searches the copy, so it sees one snapshot while
// the runtime keeps appending.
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
      // rfind at position 0 matches only at the start, so "subscribe " matches "subscribe pt:..."
      // but not "unsubscribe pt:...".
      if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  int Last(const std::string& prefix) const {
    const auto all = All();
    // i-- > 0 tests before decrementing, so the loop visits size-1 down to 0 and does not run at
    // all for an empty log.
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

// The in-process bus, recording the calls the runtime makes; it can refuse a chosen topic,
// lose its connection, or hold its start like a connect loop facing an unreachable broker.
class RecordingTransport final : public bus::transport::Transport {
 public:
  explicit RecordingTransport(Events& events) : events_(events) {}

  Error Start() override {
    events_.Add("mqtt.start");
    {
      std::unique_lock lock(mutex_);
      if (hold_start_) {
        // Like the connect loop: only Stop ends it, and the start then fails.
        start_waiting_ = true;
        cv_.notify_all();
        // The lock is released during the wait and taken back when Stop sets stopped_; the
        // predicate makes a spurious wake wait again.
        cv_.wait(lock, [&] { return stopped_; });
        return Error("stopped while connecting");
      }
      // Clearing the flag on a normal start means a Stop from an earlier run cannot release a
      // later held Start.
      stopped_ = false;
    }
    return bus_.Start();
  }
  void Stop() override {
    // The call is recorded first, then stopped_ is set and held starts are woken before the bus
    // stops, which is what lets a held Start return its error.
    events_.Add("mqtt.stop");
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
    bus_.Stop();
  }
  bool IsConnected() const override { return bus_.IsConnected(); }
  // The call is recorded before the refusal check, so refused topics still show up in the log.
  Error Subscribe(const std::string& topic) override {
    events_.Add("subscribe " + topic);
    if (Refused(topic)) return Error("refused");
    return bus_.Subscribe(topic);
  }
  Error Unsubscribe(const std::string& topic) override {
    events_.Add("unsubscribe " + topic);
    if (Refused(topic)) return Error("refused");
    return bus_.Unsubscribe(topic);
  }
  // UnsubscribeAll, the connection query and publishing pass straight through to the bus without
  // being recorded.
  void UnsubscribeAll() override { bus_.UnsubscribeAll(); }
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
  // The using-declarations above keep the base Publisher's other overloads of these names visible,
  // which these overrides would otherwise hide.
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
  // Returns false if Start has not begun waiting within 60 seconds.
  bool WaitUntilStartWaits() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return start_waiting_; });
  }
  // The broker went away: the connection is down until a restart.
  void LoseConnection() { bus_.Stop(); }

  testing::FakeBus& bus() { return bus_; }

 private:
  bool Refused(const std::string& topic) {
    std::lock_guard lock(mutex_);
    return topic == refused_topic_;
  }

  // The fixture owns this log, which must outlive the transport.
  Events& events_;
  testing::FakeBus bus_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string refused_topic_;
  // hold_start_ and start_waiting_ are never cleared, so once HoldStart is called, every later
  // Start waits for a Stop.
  bool hold_start_ = false;
  bool start_waiting_ = false;
  bool stopped_ = false;
};

class RecordingService final : public Service {
 public:
  explicit RecordingService(Events& events) : events_(events) {}
  // The call is recorded before the lock is taken, then the stored error is returned; it stays
  // default-constructed until FailStart sets one.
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
  // Every reset is recorded and then reported as a failure, so a test can watch how the runtime
  // reacts to a failing resetter.
  Error Reset() override {
    events_.Add("reset");
    return Error("wipe failed");
  }

 private:
  Events& events_;
};

inline discovery::Resource AppResource() {
  discovery::Resource r;
  r.ResourceName = "vlbodvar";
  r.ResourceType = "app";
  r.ResourceFullName = "VL Bodvar";
  r.Version = "1";
  r.InstanceID = "1";
  return r;
}

class AppTest : public ::testing::Test {
 protected:
  // Puts a failure on every test of the fixture if blocking the signals failed.
  AppTest() { EXPECT_TRUE(kSignalsBlocked); }

  // kCmdTopic appears in both subscription calls, next to a response topic and the registry topic.
  // The task adds "task" to the log every 20ms, and the resetters are passed only when a test
  // gives them.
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
    // The lambda captures its own copy of the shared pointer, so the app stays alive while Run
    // executes on the other thread.
    auto result = std::async(std::launch::async, [app] { return app->Run(); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls the captured log for the start message, giving up after 60 seconds or as soon as Run
    // has already returned, such as after a failed start.
    while (log_.WithMessage("application: the application is started").empty() &&
           std::chrono::steady_clock::now() < deadline) {
      if (result.wait_for(10ms) == std::future_status::ready) break;
    }
    // Exactly one start message must have been logged. The future is returned even when this
    // fails, so the caller can still read Run's error.
    EXPECT_EQ(log_.WithMessage("application: the application is started").size(), 1u);
    return result;
  }

  bool WaitForEvents(const std::string& prefix, int count) {
    // Eventually retries the check; the check needs at least count matching events, not exactly
    // count.
    return testing::Eventually([&] { return events_.Count(prefix) >= count; });
  }

  // Captures info-level logs, which includes the start message that RunUntilStarted looks for.
  testing::LogCapture log_{log::Level::kInfo};
  // events_ is declared before the fakes that keep a reference to it, so it is destroyed after
  // them.
  Events events_;
  std::shared_ptr<RecordingTransport> mqtt_ = std::make_shared<RecordingTransport>(events_);
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>(events_);
};

}  // namespace vlbodvar::framework::root::app_test
