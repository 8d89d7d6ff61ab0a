#include "system/power_control.h"

#include "log/logger.h"

namespace vlbodvar::system {
namespace {

constexpr const char* kReboot = "/sbin/reboot";
constexpr const char* kShutdown = "/sbin/shutdown";

}  // namespace

PowerControl::PowerControl(command::Executor& executor, common::ClockPtr clock, size_t max_tasks)
    : executor_(executor),
      clock_(common::OrSystemClock(std::move(clock))),
      tasks_("power control", {.threads = max_tasks, .queued = 0}) {}

PowerControl::~PowerControl() {
  stop_.request_stop();
  tasks_.Stop();
}

void PowerControl::RebootHub() {
  InBackground("reboot", &PowerControl::Reboot);
  InBackground("forced reboot", &PowerControl::ForcedReboot);
}

void PowerControl::ShutdownHub() {
  InBackground("shutdown", &PowerControl::Shutdown);
}

void PowerControl::InBackground(const char* name, void (PowerControl::*job)()) {
  if (common::Error err = tasks_.Post(name, [this, job](std::stop_token) { (this->*job)(); })) {
    log::Error(err.Message());
  }
}

void PowerControl::Reboot() {
  log::Info("Rebooting the host");
  command::Output result = executor_.Run("sudo", {kReboot});
  if (result.error) log::Error("The host can't be rebooted .Err :" + result.error.Message());
}

void PowerControl::ForcedReboot() {
  // A stop of the program (its own end) cancels the forced reboot, as the end of the process
  // would.
  if (!clock_->SleepFor(kForcedRebootDelay, stop_.get_token())) return;
  log::Info(" Normal reboot didn't succeed . Executing FORCE reboot");
  command::Output result = executor_.Run("sudo", {kReboot, "-f"});
  if (result.error) log::Error("The host can't be rebooted .Err :" + result.error.Message());
}

void PowerControl::Shutdown() {
  log::Info("Shutting down the host");
  command::Output result = executor_.Run("sudo", {kShutdown});
  if (result.error) log::Error("The host can't shutdown .Err :" + result.error.Message());
}

}  // namespace vlbodvar::system
