#pragma once

// Reboot and shutdown of the hub, as the hub manager offers them to the dispatcher. Both return
// at once and do their work in the background; a reboot that has not happened after a while is
// forced.

#include <chrono>
#include <stop_token>

#include "command/executor.h"
#include "common/clock.h"
#include "common/task_runner.h"

namespace vlbodvar::system {

// How long an orderly reboot may take before the forced one follows.
inline constexpr std::chrono::seconds kForcedRebootDelay{120};
// Commands and forced-reboot timers running at once; each request starts new ones.
inline constexpr size_t kPowerTasks = 8;

class PowerControl {
 public:
  // `clock` times the forced reboot (the system clock when null); at most `max_tasks` run at once.
  PowerControl(command::Executor& executor, common::ClockPtr clock, size_t max_tasks = kPowerTasks);
  // Cuts a pending forced-reboot wait short and waits for the running commands.
  ~PowerControl();
  PowerControl(const PowerControl&) = delete;
  PowerControl& operator=(const PowerControl&) = delete;

  // Starts "sudo /sbin/reboot" and, kForcedRebootDelay later, "sudo /sbin/reboot -f" (not
  // cancelled by the first one's success: a hub still running then needs the forced one).
  void RebootHub();
  // Starts "sudo /sbin/shutdown".
  void ShutdownHub();

 private:
  void Reboot();
  void ForcedReboot();
  void Shutdown();
  // Runs `job` in the background; a task that cannot start is logged.
  void InBackground(const char* name, void (PowerControl::*job)());

  command::Executor& executor_;
  const common::ClockPtr clock_;
  std::stop_source stop_;
  common::TaskRunner tasks_;
};

}  // namespace vlbodvar::system
