#include "framework/root/app.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "log/logger.h"

namespace vlbodvar::framework::root {
namespace {

using common::Error;
using common::Wrapf;

// Takes SIGINT and SIGTERM on a thread of its own and calls `on_signal` for the first one.
// The signals must be blocked in every thread, or the default action may end the process first.
// The listener sleeps until a signal comes (no polling, so an idle program stays asleep); it is
// dismissed with SIGUSR2 sent to its thread alone.
class SignalListener {
 public:
  explicit SignalListener(std::function<void()> on_signal) {
    // The thread inherits the blocked dismissal signal, so it can never take its default action.
    sigset_t dismissal;
    sigemptyset(&dismissal);
    sigaddset(&dismissal, kDismissal);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &dismissal, &before);
    thread_ = std::thread([this, on_signal = std::move(on_signal)] { Listen(on_signal); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ~SignalListener() {
    done_.store(true);
    pthread_kill(thread_.native_handle(), kDismissal);
    thread_.join();
  }
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

 private:
  static constexpr int kDismissal = SIGUSR2;

  void Listen(const std::function<void()>& on_signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, kDismissal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    while (!done_.load()) {
      int signal_number = 0;
      if (sigwait(&set, &signal_number) != 0) continue;
      if (signal_number == SIGINT || signal_number == SIGTERM) {
        log::Info("application: received a stop signal", {{"signal", signal_number}});
        on_signal();
        return;  // a second signal has no further effect
      }
    }
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

class Application final : public App, public std::enable_shared_from_this<Application> {
 public:
  Application(std::shared_ptr<bus::transport::Transport> mqtt,
              std::shared_ptr<lifecycle::Lifecycle> lifecycle, std::vector<task::Task> tasks,
              std::vector<std::shared_ptr<Service>> services,
              std::vector<std::shared_ptr<Resetter>> resetters, common::ClockPtr clock)
      : clock_(std::move(clock)),
        mqtt_(std::move(mqtt)),
        lifecycle_(std::move(lifecycle)),
        taskManager_(task::NewManager(std::move(tasks), clock_)),
        services_(std::move(services)),
        resetters_(std::move(resetters)) {}

  ~Application() override {
    // Only reached once no reset thread holds the app any more.
    std::lock_guard lock(backgroundMutex_);
    if (background_.joinable()) background_.detach();
  }

  // Part of assembly: set once before the app is handed out.
  void SetRouting(std::vector<std::string> topics, std::unique_ptr<router::Router> router) {
    topicSubscriptions_ = std::move(topics);
    messageRouter_ = std::move(router);
  }
  void SetSupervisor(std::shared_ptr<Supervisor> supervisor) {
    supervisor_ = std::move(supervisor);
  }

  Error Start() override {
    std::lock_guard lock(lock_);
    return DoStart();
  }

  Error Stop() override {
    std::lock_guard lock(lock_);
    Error result = DoStop();
    HandOver(result);
    return result;
  }

  Error Reset() override {
    std::lock_guard lock(lock_);
    if (Error err = DoStop()) {
      log::Error(
          "application: failed to stop the application resetting, trying to reset the "
          "application regardless",
          {{"error", err}});
    }
    Error result = DoReset();
    HandOver(result);
    return result;
  }

  Error Wait() override {
    auto slot = BeginWait();
    return slot ? EndWait(slot) : Error();
  }

  Error Run() override {
    // Signals are watched from the very start: the connect loop may take minutes.
    std::stop_source signalled;
    SignalListener listener([&signalled] { signalled.request_stop(); });
    Error result = StartCutShortBy(signalled.get_token());
    if (result && signalled.stop_requested()) {
      // The failure is the stop that was asked for, not a fault: what had started stops in
      // order and the run ends as a stop does.
      log::Info("application: the start was cut short by a stop signal", {{"error", result}});
      std::lock_guard lock(lock_);
      UndoStart();
      log::Info("application: the application is stopped");
      return {};
    }
    if (!result) {
      auto slot = BeginWait();
      if (slot) {
        // Runs Stop on the signal thread, or at once here when the signal came already.
        std::stop_callback stop_on_signal(signalled.get_token(), [this] { Stop(); });
        BeatUntilHandedOver(*slot);
        result = EndWait(slot);
      }
    }
    AwaitBackground();
    return result;
  }

  // Starts the reset on a thread of its own: the reset stops the router, which waits for its
  // workers, so it must not run on one of them. A reset already under way absorbs the request.
  void ResetInBackground() {
    std::lock_guard lock(backgroundMutex_);
    if (background_.joinable()) {
      if (!backgroundDone_.stop_requested()) return;
      background_.join();
    }
    backgroundDone_ = std::stop_source();
    background_ = std::thread([self = shared_from_this(), done = backgroundDone_] {
      self->Reset();
      std::stop_source(done).request_stop();
    });
  }

 private:
  struct WaitSlot {
    bool done = false;
    Error result;
    // Fires with `done`, for waits on the clock.
    std::stop_source handed;
  };

  std::shared_ptr<WaitSlot> BeginWait() {
    std::lock_guard lock(lock_);
    if (!running_) return nullptr;
    auto slot = std::make_shared<WaitSlot>();
    std::lock_guard hand_lock(handMutex_);
    waiters_.push_back(slot);
    return slot;
  }

  // Run's loop while the app runs: the supervisor's heartbeat comes from here rather than from
  // a thread of its own, so it stops when this loop stalls.
  void BeatUntilHandedOver(const WaitSlot& slot) {
    const auto period = supervisor_ ? supervisor_->HeartbeatPeriod() : std::nullopt;
    if (!period) return;
    while (clock_->SleepFor(*period, slot.handed.get_token())) supervisor_->Heartbeat();
  }

  Error EndWait(const std::shared_ptr<WaitSlot>& slot) {
    std::unique_lock hand_lock(handMutex_);
    handCv_.wait(hand_lock, [&] { return slot->done; });
    return slot->result;
  }

  // Start, with a stop signal cutting the transport's connect loop short: the transport's
  // Start then fails and so does the app's.
  Error StartCutShortBy(const std::stop_token& signalled) {
    std::stop_callback cut(signalled, [this] { mqtt_->Stop(); });
    return Start();
  }

  // Waits, for at most kBackgroundBound, for a factory reset still under way. One still going
  // after that uses components about to be destroyed: the process ends instead.
  void AwaitBackground() {
    std::lock_guard lock(backgroundMutex_);
    if (!background_.joinable()) return;
    if (clock_->SleepFor(kBackgroundBound, backgroundDone_.get_token())) {
      log::Fatal(fmt::format("application: background work is still running {} s after the stop",
                             kBackgroundBound.count()));
    }
    background_.join();
  }

  // Gives the result to one waiting Wait, if any; never blocks.
  void HandOver(const Error& result) {
    std::lock_guard hand_lock(handMutex_);
    if (waiters_.empty()) return;
    waiters_.front()->result = result;
    waiters_.front()->done = true;
    waiters_.front()->handed.request_stop();
    waiters_.pop_front();
    handCv_.notify_all();
  }

  std::vector<std::string> DistinctTopics() const {
    std::vector<std::string> topics;
    std::set<std::string> seen;
    for (const auto& topic : topicSubscriptions_) {
      if (seen.insert(topic).second) topics.push_back(topic);
    }
    return topics;
  }

  Error DoStart() {
    if (running_) return {};
    started_ = {};
    log::Info("application: starting the application");
    if (lifecycle_) lifecycle_->SetAppState(lifecycle::kAppStarting);
    if (Error err = mqtt_->Start()) {
      return Error::Wrap("application: failed to start the MQTT broker", err);
    }
    started_.transport = true;
    for (const auto& service : services_) {
      if (Error err = service->Start()) {
        return Error::Wrap("application: failed to start a service", err);
      }
      ++started_.services;
    }
    if (Error err = messageRouter_->Start()) {
      return Error::Wrap("application: failed to start the message router", err);
    }
    started_.router = true;
    for (const auto& topic : DistinctTopics()) {
      if (Error err = mqtt_->Subscribe(topic)) {
        return Wrapf(err, "application: failed to subscribe to a topic {}", topic);
      }
    }
    if (Error err = taskManager_->Start()) {
      return Error::Wrap("application: failed to start the task manager", err);
    }
    started_.tasks = true;
    if (supervisor_) {
      if (Error err = supervisor_->Start()) {
        return Error::Wrap("application: failed to start a service", err);
      }
    }
    log::Info("application: the application is started");
    running_ = true;
    return {};
  }

  // Stops, in the stop's order, the parts a start cut short had already started; the
  // connection has been stopped already, so there are no subscriptions to undo.
  void UndoStart() {
    if (started_.tasks) LogUndoFailure(taskManager_->Stop());
    if (started_.router) LogUndoFailure(messageRouter_->Stop());
    for (size_t i = 0; i < started_.services; ++i) LogUndoFailure(services_[i]->Stop());
    if (started_.transport) mqtt_->Stop();
    started_ = {};
  }

  static void LogUndoFailure(const Error& err) {
    if (err)
      log::Error("application: failed to stop a part of a start cut short", {{"error", err}});
  }

  Error DoStop() {
    if (!running_) return {};
    log::Info("application: stopping the application");
    if (lifecycle_) lifecycle_->SetAppState(lifecycle::kAppTerminating);
    if (supervisor_) {
      if (Error err = supervisor_->Stop()) {
        return Error::Wrap("application: failed to stop a service", err);
      }
    }
    if (Error err = taskManager_->Stop()) {
      return Error::Wrap("application: failed to stop the task manager", err);
    }
    // A clean session leaves no subscriptions behind a lost connection: nothing to undo then.
    for (const auto& topic : DistinctTopics()) {
      if (!mqtt_->IsConnected()) {
        log::Warn("application: the broker connection is down, skipping the unsubscriptions");
        break;
      }
      Error err = mqtt_->Unsubscribe(topic);
      if (err && mqtt_->IsConnected()) {
        return Wrapf(err, "application: failed to unsubscribe to a topic {}", topic);
      }
    }
    if (Error err = messageRouter_->Stop()) {
      return Error::Wrap("application: failed to stop the message router", err);
    }
    for (const auto& service : services_) {
      if (Error err = service->Stop()) {
        return Error::Wrap("application: failed to stop a service", err);
      }
    }
    // Gives in-flight publications 250 ms.
    mqtt_->Stop();
    log::Info("application: the application is stopped");
    running_ = false;
    return {};
  }

  Error DoReset() {
    log::Info("application: performing factory reset of the application data");
    for (const auto& resetter : resetters_) {
      if (Error err = resetter->Reset()) {
        return Error::Wrap("application: failed to factory reset application data", err);
      }
    }
    log::Info("application: factory reset of the application data is completed");
    return {};
  }

  const common::ClockPtr clock_;
  bool running_ = false;
  // How far the last start got.
  struct Started {
    bool transport = false;
    size_t services = 0;
    bool router = false;
    bool tasks = false;
  } started_;
  std::mutex lock_;
  // The hand-over point between Stop/Reset and a blocked Wait.
  std::mutex handMutex_;
  std::condition_variable handCv_;
  // The factory reset's thread; done fires when it has finished.
  std::mutex backgroundMutex_;
  std::thread background_;
  std::stop_source backgroundDone_;
  std::deque<std::shared_ptr<WaitSlot>> waiters_;
  std::shared_ptr<bus::transport::Transport> mqtt_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  std::vector<std::string> topicSubscriptions_;
  std::unique_ptr<task::Manager> taskManager_;
  std::vector<std::shared_ptr<Service>> services_;
  std::shared_ptr<Supervisor> supervisor_;
  std::vector<std::shared_ptr<Resetter>> resetters_;
  // Declared last so that it is destroyed first, while the transport it reads from still exists.
  std::unique_ptr<router::Router> messageRouter_;
};

}  // namespace

Builder NewCoreAppBuilder() {
  return Builder(false);
}
Builder NewEdgeAppBuilder() {
  return Builder(true);
}

Builder& Builder::WithMQTT(std::shared_ptr<bus::transport::Transport> mqtt) {
  mqtt_ = std::move(mqtt);
  return *this;
}

Builder& Builder::WithClock(common::ClockPtr clock) {
  clock_ = std::move(clock);
  return *this;
}

Builder& Builder::WithServiceDiscovery(discovery::Resource resource) {
  resource_ = std::move(resource);
  return *this;
}

Builder& Builder::WithLifecycle(std::shared_ptr<lifecycle::Lifecycle> lifecycle) {
  lifecycle_ = std::move(lifecycle);
  return *this;
}

Builder& Builder::WithTopicSubscription(const std::vector<std::string>& topics) {
  topics_.insert(topics_.end(), topics.begin(), topics.end());
  return *this;
}

Builder& Builder::WithRouting(const std::vector<router::Routing>& routings) {
  routings_.insert(routings_.end(), routings.begin(), routings.end());
  return *this;
}

Builder& Builder::WithRouterOptions(const std::vector<router::Option>& options) {
  router_options_.insert(router_options_.end(), options.begin(), options.end());
  return *this;
}

Builder& Builder::WithTask(const std::vector<task::Task>& tasks) {
  tasks_.insert(tasks_.end(), tasks.begin(), tasks.end());
  return *this;
}

Builder& Builder::WithSupervisor(std::shared_ptr<Supervisor> supervisor) {
  supervisor_ = std::move(supervisor);
  return *this;
}

Builder& Builder::WithServices(const std::vector<std::shared_ptr<Service>>& services) {
  services_.insert(services_.end(), services.begin(), services.end());
  return *this;
}

Builder& Builder::WithResetters(const std::vector<std::shared_ptr<Resetter>>& resetters) {
  resetters_.insert(resetters_.end(), resetters.begin(), resetters.end());
  return *this;
}

common::Result<std::shared_ptr<App>> Builder::Build() {
  if (!mqtt_) return Error("builder: it is required to provide MQTT broker instance");
  if (!resource_) {
    return Error("builder: it is required to provide service discovery resource instance");
  }
  if (edge_app_ && !lifecycle_) {
    return Error("builder: it is required for an edge app to provide a lifecycle service instance");
  }
  if (!edge_app_ && lifecycle_) {
    return Error(
        "builder: it is not allowed for a core app to provide a lifecycle service instance");
  }

  const common::ClockPtr clock = common::OrSystemClock(clock_);
  auto app = std::make_shared<Application>(mqtt_, lifecycle_, tasks_, services_, resetters_, clock);
  app->SetSupervisor(supervisor_);

  std::vector<std::string> topics = topics_;
  std::vector<router::Routing> routings = routings_;
  topics.emplace_back(discovery::kDiscoveryTopic);
  routings.push_back(discovery::Route(*resource_));
  if (!resetters_.empty()) {
    topics.emplace_back(kFactoryResetTopic);
    std::weak_ptr<Application> weak = app;
    routings.push_back(router::NewRouting(
        router::NewMessageHandler(
            router::ProcessorFn([weak](const router::Message&) -> router::ProcessResult {
              if (auto self = weak.lock()) self->ResetInBackground();
              return {};
            }),
            router::WithSilentErrors()),
        router::ForTopic(std::string(kFactoryResetTopic)),
        router::ForType(std::string(kFactoryResetType))));
  }
  auto message_router =
      router::NewRouter(mqtt_, std::string(kMainRouter), std::move(routings), clock);
  message_router->WithOptions(router_options_);
  app->SetRouting(std::move(topics), std::move(message_router));
  return std::shared_ptr<App>(std::move(app));
}

}  // namespace vlbodvar::framework::root
