/*
 * Runs the process from start to finish. It parses the command line and stops early for help or
 * bad usage, then blocks SIGINT and SIGTERM. Next it loads the settings, configures logging from
 * them, and builds and runs the application. Failures after parsing end the process through
 * log::Fatal.
 */
#include "cmd/execute.h"

#include <csignal>
#include <cstdio>

#include "cmd/container.h"
#include "cmd/logger_setup.h"
#include "cmd/options.h"
#include "internal/config/service.h"
#include "log/logger.h"

namespace vlbodvar::cmd {
namespace {

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

int Execute(const std::string& program_name, const std::vector<std::string>& arguments) {
  const ParseResult parsed = ParseCommandLine(arguments);
  // Help returns status 0 with the usage text on stderr. Any other non-run outcome prints its
  // message (if one is set), then the usage, and returns 2.
  if (parsed.outcome != ParseOutcome::kRun) {
    if (!parsed.message.empty()) std::fprintf(stderr, "%s\n", parsed.message.c_str());
    std::fputs(UsageText(program_name).c_str(), stderr);
    return parsed.outcome == ParseOutcome::kHelp ? 0 : 2;
  }

  // Every thread started from here on inherits the blocked stop signals, so only the waiting
  // thread receives them.
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Container container(ConfigurationDirectory(parsed.options), GetWorkingDirectory());
  // Settings are loaded before anything reads the model. The logger is configured only after a
  // successful load, so a load failure is logged with the logger's defaults.
  internal::config::Service& settings = container.getConfigService();
  if (common::Error e = settings.Load()) {
    log::Fatal("failed to load configuration", {{"error", e}});
  }
  // The reference points into settings owned by the container, which lives until Execute returns.
  const internal::config::Config& config = *settings.Model();
  InitializeLogger(config.LogFile, config.LogLevel, config.LogFormat);

  auto app = Build(container, config);
  if (!app) log::Fatal("failed to build the application", {{"error", app.error()}});
  // Status 0 is returned only when Run comes back without an error.
  if (common::Error e = (*app)->Run()) {
    log::Fatal("the application has stopped with an error", {{"error", e}});
  }
  return 0;
}

}  // namespace vlbodvar::cmd
