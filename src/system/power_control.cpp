/*
 * Runs the hub's reboot and shutdown commands through the executor on background tasks, so
 * RebootHub and ShutdownHub return at once. A reboot starts two tasks together: the orderly
 * reboot, and a forced reboot that first waits kForcedRebootDelay on the clock. The destructor
 * requests stop on the shared stop source, which cuts that wait short, and then waits for the
 * started tasks.
 */
#include "system/power_control.h"

#include <system_error>

#include "log/logger.h"

namespace vlbodvar::system {
namespace {

constexpr const char* kReboot = "/sbin/reboot";
constexpr const char* kShutdown = "/sbin/shutdown";

}  // namespace

PowerControl::PowerControl(command::Executor& executor, common::ClockPtr clock)
    : executor_(executor), clock_(common::OrSystemClock(std::move(clock))) {}

PowerControl::~PowerControl() {
  // The stop is requested before the wait, so a ForcedReboot still sleeping returns at once
  // instead of holding the destructor for up to 120 seconds.
  stop_.request_stop();
  tasks_.Wait();
}

void PowerControl::RebootHub() {
  InBackground(&PowerControl::Reboot);
  InBackground(&PowerControl::ForcedReboot);
}

void PowerControl::ShutdownHub() {
  InBackground(&PowerControl::Shutdown);
}

void PowerControl::InBackground(void (PowerControl::*job)()) {
  try {
    // The task captures this, so it relies on the destructor's tasks_.Wait() to keep the object
    // alive until the job has returned.
    tasks_.Start([this, job] { (this->*job)(); });
  } catch (const std::system_error& e) {
    log::Error(std::string("power control: cannot start a background task: ") + e.what());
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
