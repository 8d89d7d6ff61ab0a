#pragma once

// Keeps the service manager (systemd) informed: readiness once the daemon runs, watchdog pings
// while it runs, and a stopping notice. Under a unit of Type=notify systemd waits for the
// readiness before it counts the start as done; with WatchdogSec it restarts a daemon whose
// pings stop. The pings come from the runtime's main loop, so a stalled loop stops them.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "framework/root/app.h"

namespace vlbodvar::cmd {

// Sends one notification (a "KEY=VALUE" line such as "READY=1") to the service manager.
using ServiceManagerNotify = std::function<void(std::string_view state)>;

// The process's link to systemd, read from its environment: notifications go to NOTIFY_SOCKET
// (nothing is sent when it is unset) and the watchdog interval is WATCHDOG_USEC (none when the
// unit asks for no watchdog, or the variable names another process).
struct ServiceManagerEnvironment {
  ServiceManagerNotify notify;
  std::optional<common::Clock::Duration> watchdog_interval;
};
ServiceManagerEnvironment ReadServiceManagerEnvironment();

// The runtime's supervisor link, started once the app has started (the dispatcher has reported
// "RUNNING" on the bus and every topic is subscribed): its start sends "READY=1"; when a
// watchdog interval is given, the runtime's main loop calls Heartbeat at half that interval and
// each call pings "WATCHDOG=1"; its stop, the first step of the app's stop, sends "STOPPING=1",
// after which nothing more is sent.
class ServiceManagerLink final : public framework::root::Supervisor {
 public:
  ServiceManagerLink(ServiceManagerNotify notify,
                     std::optional<common::Clock::Duration> watchdog_interval);

  common::Error Start() override;
  common::Error Stop() override;
  std::optional<common::Clock::Duration> HeartbeatPeriod() const override;
  void Heartbeat() override;

 private:
  const ServiceManagerNotify notify_;
  const std::optional<common::Clock::Duration> watchdog_interval_;
  std::mutex mutex_;
  bool running_ = false;
};

std::shared_ptr<ServiceManagerLink> NewServiceManagerLink();

}  // namespace vlbodvar::cmd
