#pragma once

// The runtime of one bus app: it connects the transport, starts the services, the message
// router (with the discovery route), the subscriptions and the periodic tasks in a fixed order,
// runs until SIGINT or SIGTERM and stops them in the reverse order.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/transport/transport.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"
#include "framework/discovery/resource.h"
#include "framework/lifecycle/lifecycle.h"
#include "framework/router/router.h"
#include "framework/task/task.h"

namespace vlbodvar::framework::root {

// A long-running component started after the transport and stopped before it disconnects.
class Service {
 public:
  virtual ~Service() = default;
  virtual common::Error Start() = 0;
  virtual common::Error Stop() = 0;
};

// The link to the process supervisor (the service manager): started once everything else has
// started, so it reports the app ready only when it serves, and stopped before anything else.
class Supervisor : public Service {
 public:
  // How often Run's own loop calls Heartbeat while the app runs; none: never.
  virtual std::optional<common::Clock::Duration> HeartbeatPeriod() const = 0;
  // Called on the thread that called Run, from the loop it runs until the app stops: a stalled
  // loop stops the heartbeats.
  virtual void Heartbeat() = 0;
};

// A component that can wipe its data on a factory reset.
class Resetter {
 public:
  virtual ~Resetter() = default;
  virtual common::Error Reset() = 0;
};

class App {
 public:
  virtual ~App() = default;
  // Stops the app and wipes the resetters' data; a waiting Wait returns the result.
  virtual common::Error Reset() = 0;
  // Start, then wait for SIGINT or SIGTERM, Stop, and return the stop result. A signal during
  // the start cuts the transport's connect loop short, so the start fails promptly. Background
  // work still going kBackgroundBound after the stop ends the process. The caller must have
  // blocked both signals in every thread (before starting any), as Run takes them with
  // sigtimedwait on a thread of its own. While the app runs, the calling thread gives the
  // supervisor its heartbeats.
  virtual common::Error Run() = 0;
  virtual common::Error Start() = 0;
  virtual common::Error Stop() = 0;
  // Returns at once when the app is not running; otherwise blocks until Stop or Reset ends it
  // and returns their result.
  virtual common::Error Wait() = 0;
};

inline constexpr std::string_view kFactoryResetTopic = "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1";
inline constexpr std::string_view kFactoryResetType = "evt.gateway.factory_reset";
inline constexpr std::string_view kMainRouter = "main_router";
// How long Run waits at its end for the app's own background work (a factory reset).
inline constexpr std::chrono::seconds kBackgroundBound{10};

class Builder {
 public:
  Builder& WithMQTT(std::shared_ptr<bus::transport::Transport> mqtt);
  // The clock of the task manager, the router and the runtime; the system clock by default.
  Builder& WithClock(common::ClockPtr clock);
  Builder& WithServiceDiscovery(discovery::Resource resource);
  // Edge apps only.
  Builder& WithLifecycle(std::shared_ptr<lifecycle::Lifecycle> lifecycle);
  Builder& WithTopicSubscription(const std::vector<std::string>& topics);
  Builder& WithRouting(const std::vector<router::Routing>& routings);
  Builder& WithRouterOptions(const std::vector<router::Option>& options);
  Builder& WithTask(const std::vector<task::Task>& tasks);
  Builder& WithServices(const std::vector<std::shared_ptr<Service>>& services);
  Builder& WithSupervisor(std::shared_ptr<Supervisor> supervisor);
  Builder& WithResetters(const std::vector<std::shared_ptr<Resetter>>& resetters);

  template <typename... Topics>
  Builder& WithTopicSubscription(std::string first, Topics... rest) {
    return WithTopicSubscription(std::vector<std::string>{std::move(first), std::string(rest)...});
  }

  // Checks the inputs (the first failing rule wins) and assembles the app.
  common::Result<std::shared_ptr<App>> Build();

 private:
  friend Builder NewCoreAppBuilder();
  friend Builder NewEdgeAppBuilder();
  explicit Builder(bool edge_app) : edge_app_(edge_app) {}

  bool edge_app_;
  std::shared_ptr<bus::transport::Transport> mqtt_;
  common::ClockPtr clock_;
  std::optional<discovery::Resource> resource_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  std::vector<std::string> topics_;
  std::vector<router::Routing> routings_;
  std::vector<router::Option> router_options_;
  std::vector<task::Task> tasks_;
  std::vector<std::shared_ptr<Service>> services_;
  std::shared_ptr<Supervisor> supervisor_;
  std::vector<std::shared_ptr<Resetter>> resetters_;
};

// A builder for a core app (no lifecycle).
Builder NewCoreAppBuilder();
// A builder for an edge app (a lifecycle is required).
Builder NewEdgeAppBuilder();

}  // namespace vlbodvar::framework::root
