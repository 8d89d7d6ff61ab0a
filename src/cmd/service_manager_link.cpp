#include "cmd/service_manager_link.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "log/logger.h"

namespace vlbodvar::cmd {

ServiceManagerEnvironment ReadServiceManagerEnvironment() {
  ServiceManagerEnvironment environment;
  // sd_notify does nothing and returns 0 when NOTIFY_SOCKET is unset.
  environment.notify = [](std::string_view state) {
    const std::string line(state);
    if (int result = sd_notify(0, line.c_str()); result < 0) {
      log::Warn("service manager: cannot send " + line, {{"error", std::strerror(-result)}});
    }
  };
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    environment.watchdog_interval = std::chrono::microseconds(usec);
  }
  return environment;
}

ServiceManagerLink::ServiceManagerLink(ServiceManagerNotify notify,
                                       std::optional<common::Clock::Duration> watchdog_interval)
    : notify_(std::move(notify)), watchdog_interval_(watchdog_interval) {}

common::Error ServiceManagerLink::Start() {
  std::lock_guard lock(mutex_);
  notify_("READY=1");
  running_ = true;
  return {};
}

common::Error ServiceManagerLink::Stop() {
  std::lock_guard lock(mutex_);
  notify_("STOPPING=1");
  running_ = false;
  return {};
}

std::optional<common::Clock::Duration> ServiceManagerLink::HeartbeatPeriod() const {
  // Half the interval, as systemd advises: one late ping does not get the daemon killed.
  if (!watchdog_interval_) return std::nullopt;
  return *watchdog_interval_ / 2;
}

void ServiceManagerLink::Heartbeat() {
  std::lock_guard lock(mutex_);
  if (running_ && watchdog_interval_) notify_("WATCHDOG=1");
}

std::shared_ptr<ServiceManagerLink> NewServiceManagerLink() {
  ServiceManagerEnvironment environment = ReadServiceManagerEnvironment();
  return std::make_shared<ServiceManagerLink>(std::move(environment.notify),
                                              environment.watchdog_interval);
}

}  // namespace vlbodvar::cmd
