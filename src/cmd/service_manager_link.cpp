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
                                       std::optional<common::Clock::Duration> watchdog_interval,
                                       common::ClockPtr clock)
    : notify_(std::move(notify)),
      watchdog_interval_(watchdog_interval),
      clock_(common::OrSystemClock(std::move(clock))) {}

ServiceManagerLink::~ServiceManagerLink() = default;

common::Error ServiceManagerLink::Start() {
  std::lock_guard lock(mutex_);
  notify_("READY=1");
  if (watchdog_interval_ && !pinger_.joinable()) {
    pinger_ = std::jthread([this](std::stop_token stop) { PingUntilStopped(stop); });
  }
  return {};
}

common::Error ServiceManagerLink::Stop() {
  std::lock_guard lock(mutex_);
  notify_("STOPPING=1");
  if (pinger_.joinable()) {
    pinger_.request_stop();
    pinger_.join();
    pinger_ = std::jthread();
  }
  return {};
}

void ServiceManagerLink::PingUntilStopped(std::stop_token stop) const {
  // Half the interval, as systemd advises: one late ping does not get the daemon killed.
  const common::Clock::Duration period = *watchdog_interval_ / 2;
  do {
    notify_("WATCHDOG=1");
  } while (clock_->SleepFor(period, stop));
}

std::shared_ptr<ServiceManagerLink> NewServiceManagerLink(common::ClockPtr clock) {
  ServiceManagerEnvironment environment = ReadServiceManagerEnvironment();
  return std::make_shared<ServiceManagerLink>(std::move(environment.notify),
                                              environment.watchdog_interval, std::move(clock));
}

}  // namespace vlbodvar::cmd
