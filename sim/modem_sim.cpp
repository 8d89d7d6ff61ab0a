/*
 * Runs one modem app on the bus until a stop signal arrives. Options are read first, then SIGTERM
 * and SIGINT are blocked, the MQTT transport is started and the command topic subscribed. A
 * responder thread takes messages from the inbox and publishes one answer per matching request,
 * while the main thread waits in sigwait. Shutdown unregisters the channel, closes the inbox,
 * joins the responder and only then stops the transport the responder publishes through.
 */
#include "modem_sim.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bus/transport/mqtt_transport.h"
#include "bus/uuid.h"
#include "common/files.h"

namespace vlbodvar::sim {

// Returns 2 for a bad option or report, 1 when the transport cannot start or subscribe, and 0
// after a stop signal.
int RunModemSim(const ModemSim& sim, int argc, char** argv) {
  std::string broker = "tcp://localhost:1883";
  common::Json report = sim.default_report;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--broker" && i + 1 < argc) {
      broker = argv[++i];
    } else if (arg == "--report" && i + 1 < argc) {
      auto text = common::ReadFile(argv[++i]);
      // A read failure is carried into a failed Result, so one check covers both an unreadable
      // file and text that is not JSON.
      auto parsed =
          text.ok() ? common::ParseJson(text.value()) : common::Result<common::Json>(text.error());
      if (!parsed.ok() || !parsed->is_object()) {
        std::fprintf(stderr, "%s: the report must be a JSON object\n", sim.name);
        return 2;
      }
      report = parsed.value();
    } else if (arg == "--silent") {
      silent = true;
    } else {
      std::fprintf(stderr, "usage: %s [--broker uri] [--report file.json] [--silent]\n", argv[0]);
      return 2;
    }
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // This mask must be set before the transport and the responder thread exist, so every thread
  // inherits it and the signals reach only the sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto transport = bus::transport::NewMqttTransport(
      broker, std::string(sim.name) + "-" + bus::NewUUID(), "", "", true, 1, 1);
  transport->SetDefaultSource(sim.name);
  if (auto err = transport->Start()) {
    std::fprintf(stderr, "%s: %s\n", sim.name, err.Message().c_str());
    return 1;
  }
  auto inbox = bus::transport::NewMessageCh(100);
  transport->RegisterChannel("requests", inbox);
  if (auto err = transport->Subscribe(sim.command_topic)) {
    std::fprintf(stderr, "%s: %s\n", sim.name, err.Message().c_str());
    return 1;
  }

  std::thread responder([&] {
    while (auto message = inbox->Take()) {
      // Payloads of any other type are dropped without being printed.
      if (!message->Payload || message->Payload->Type != sim.request_type) continue;
      std::printf("request %s\n", message->Payload->UID.c_str());
      std::fflush(stdout);
      // In silent mode the request line is still printed, so a watcher can see that the request
      // arrived.
      if (silent) continue;
      bus::ZentMessage answer = sim.make_answer(report, *message->Payload);
      transport->PublishToTopic(sim.event_topic, answer);
    }
  });
  std::printf("ready\n");
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Closing the inbox is what ends the responder's Take loop; the transport is stopped only after
  // the join, because the responder may still be publishing.
  transport->UnregisterChannel("requests");
  inbox->Close();
  responder.join();
  transport->Stop();
  return 0;
}

}  // namespace vlbodvar::sim
