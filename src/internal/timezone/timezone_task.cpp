/*
 * Builds the single periodic timezone task. Its voter lets it run only while no timezone is
 * stored, and each run calls HandleCheck, which alternates Fix attempts with backoff sleeps. The
 * backoff is made once and shared by every run.
 */
#include "internal/timezone/timezone_task.h"

#include <fmt/format.h>

#include "common/duration.h"
#include "framework/backoff/backoff.h"
#include "log/logger.h"

namespace vlbodvar::internal::timezone {
namespace {

// One run: Fix until it succeeds, holding off as the backoff says; a stop ends the run.
void HandleCheck(Timezone& timezone, framework::backoff::Stateful& backoff,
                 const common::Clock& clock, const std::stop_token& stop) {
  // Each pass either sleeps the delay the backoff asks for or tries Fix once; a failure is
  // recorded with Fail, so a later pass sleeps first.
  while (!stop.stop_requested()) {
    if (backoff.Should()) {
      const auto delay = backoff.Next();
      log::Error(fmt::format("timezone task: backoff timeout: {}", common::FormatDuration(delay)));
      // A stop during the sleep returns without Reset, so the failures counted so far carry into
      // the next run.
      if (!clock.SleepFor(delay, stop)) return;
      continue;
    }
    if (common::Error error = timezone.Fix()) {
      backoff.Fail();
      log::Error("checker: failed to handle timezone check", {{"error", error}});
      continue;
    }
    break;
  }
  // Reached after a successful Fix, or when a stop is seen at the head of the loop.
  backoff.Reset();
}

}  // namespace

std::vector<framework::task::Task> Task(config::Service& settings,
                                        std::shared_ptr<Timezone> timezone,
                                        common::ClockPtr clock) {
  if (!timezone) {
    log::Warn("checker: timezone service is not provided");
    return {};
  }
  // A null clock falls back to the system clock before the backoff and the handler capture it.
  clock = common::OrSystemClock(std::move(clock));
  std::shared_ptr<framework::backoff::Stateful> backoff = framework::backoff::NewStateful(
      framework::backoff::New(
          settings.GetTimezoneTaskInitialBackoff(), settings.GetTimezoneTaskRepeatedBackoff(),
          settings.GetTimezoneTaskFinalBackoff(), settings.GetTimezoneTaskInitialFailureCount(),
          settings.GetTimezoneTaskRepeatedFailureCount(), clock),
      clock);
  framework::task::Task task;
  task.duration = settings.GetTaskTimezoneCheckInterval();
  // Captures settings by reference, so settings must outlive the task.
  task.voters = {[&settings] { return settings.GetTimeZone().empty(); }};
  task.stoppable_handler = [timezone, backoff, clock](std::stop_token stop) {
    HandleCheck(*timezone, *backoff, *clock, stop);
  };
  return {std::move(task)};
}

}  // namespace vlbodvar::internal::timezone
