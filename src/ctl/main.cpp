// vlbctl: asks the system-management daemon over the hub's broker and prints the answer.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "ctl/broker.h"
#include "ctl/run.h"
#include "log/logger.h"

int main(int argc, char** argv) {
  using namespace vlbodvar;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The bus code logs through the process-wide logger: a person wants its errors only.
  log::SetLevel(log::Level::kError);

  // Ctrl-C ends a wait (and `watch`) through the flag, so the connection is closed properly;
  // a second one ends the program at once. Blocked before any thread starts, so only the
  // waiting thread takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  auto interrupted = std::make_shared<std::atomic<bool>>(false);
  std::thread([stops, interrupted] {
    for (;;) {
      int signal = 0;
      if (sigwait(&stops, &signal) != 0) continue;
      if (interrupted->exchange(true)) _exit(128 + signal);
    }
  }).detach();

  auto clock = std::make_shared<common::SystemClock>();
  ctl::MqttConnector connector(clock);
  return ctl::Run(args, std::cout, std::cerr, connector, *clock, interrupted.get());
}
