#include "cmd/service_manager_link.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/service_manager_socket.h"
#include "log/logger.h"

namespace vlbodvar::cmd {
namespace {

// A whole unsigned decimal number, or nothing.
std::optional<uint64_t> ParseUnsigned(const char* text) {
  if (!text || !*text) return std::nullopt;
  const std::string_view view(text);
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return value;
}

// WATCHDOG_USEC, when it is a positive number and WATCHDOG_PID (if set) names this process:
// a watchdog set up for the unit's main process must not be fed by a child that inherited it.
std::optional<common::Clock::Duration> WatchdogInterval() {
  const auto usec = ParseUnsigned(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0) return std::nullopt;
  if (const char* pid_text = std::getenv("WATCHDOG_PID")) {
    const auto pid = ParseUnsigned(pid_text);
    if (!pid || *pid != static_cast<uint64_t>(getpid())) return std::nullopt;
  }
  // Beyond this the interval means "never" for any practical purpose; it must not overflow.
  constexpr uint64_t kLongest = uint64_t{1} << 40;
  return std::chrono::microseconds(std::min(*usec, kLongest));
}

}  // namespace

ServiceManagerEnvironment ReadServiceManagerEnvironment() {
  ServiceManagerEnvironment environment;
  // Without NOTIFY_SOCKET the daemon runs outside a notify unit: nothing is sent.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  const std::string address = socket ? socket : "";
  environment.notify = [address](std::string_view state) {
    if (address.empty()) return;
    if (auto err = SendServiceManagerNotice(address, state)) {
      log::Warn("service manager: cannot send " + std::string(state), {{"error", err.Message()}});
    }
  };
  environment.watchdog_interval = WatchdogInterval();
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
