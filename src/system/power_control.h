#pragma once

// Reboot and shutdown of the hub, as the hub manager offers them to the dispatcher. Both return
// at once and do their work in the background; a reboot that has not happened after a while is
// forced.

#include <chrono>
#include <stop_token>

#include "command/executor.h"
#include "common/clock.h"
#include "system/background_tasks.h"

namespace vlbodvar::system {

// How long an orderly reboot may take before the forced one follows.
inline constexpr std::chrono::seconds kForcedRebootDelay{120};

class PowerControl {
 public:
  // `clock` times the forced reboot (the system clock when null).
  PowerControl(command::Executor& executor, common::ClockPtr clock);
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
  // Runs `job` in the background; a thread that cannot be made is logged and the job dropped.
  void InBackground(void (PowerControl::*job)());

  command::Executor& executor_;
  const common::ClockPtr clock_;
  std::stop_source stop_;
  BackgroundTasks tasks_;
};

}  // namespace vlbodvar::system
