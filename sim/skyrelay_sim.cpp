// A stand-in for the hub's cloud relay app on a local broker. It answers the daemon's token and
// diagnostics requests on their "resp_to" topic and the site resync on its event topic, or stays
// silent, as told on its command line:
//
//   skyrelay-sim --broker tcp://127.0.0.1:1883 [--token TEXT] [--hub-id ID] [--site-id ID]
//                [--env prod|beta] [--silent]
//
// Each request is logged by type with a running count ("skyrelay-sim: request N TYPE"); the
// token itself is never printed. Stops on SIGINT or SIGTERM.

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "bus/transport/mqtt_transport.h"
#include "bus/uuid.h"
#include "bus/zent_message.h"
#include "common/json.h"

namespace {

using namespace vlbodvar;

constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:skyrelay/ad:1";

struct Options {
  std::string broker;
  std::string token = "sim-token";
  std::string hub_id = "hub-sim-1";
  std::string site_id = "site-sim-1";
  std::string env = "prod";
  bool silent = false;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--silent") {
      options.silent = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (arg == "--broker") {
      options.broker = value;
    } else if (arg == "--token") {
      options.token = value;
    } else if (arg == "--hub-id") {
      options.hub_id = value;
    } else if (arg == "--site-id") {
      options.site_id = value;
    } else if (arg == "--env") {
      options.env = value;
    } else {
      return std::nullopt;
    }
  }
  if (options.broker.empty()) return std::nullopt;
  return options;
}

// The answer to one request, with the topic it goes to; nullopt for requests it ignores.
std::optional<std::pair<std::string, bus::ZentMessage>> AnswerTo(const Options& options,
                                                                 const bus::ZentMessage& request) {
  if (request.Type == "cmd.skyrelay.get_auth_token") {
    return std::make_pair(
        request.ResponseToTopic,
        bus::NewStringMessage("evt.skyrelay.auth_token_report", "auth-api", options.token,
                              std::nullopt, std::nullopt, &request));
  }
  if (request.Type == "cmd.skyrelay.get_diagnostics") {
    common::Json diagnostics = {{"AppState", "RUNNING"},     {"ConnectionState", "CONNECTED"},
                                {"Env", options.env},        {"BackendVersion", 2},
                                {"SiteId", options.site_id}, {"SiteType", "home"},
                                {"HubId", options.hub_id}};
    return std::make_pair(
        request.ResponseToTopic,
        bus::NewObjectMessage("evt.skyrelay.diagnostics_report", "skyrelay", std::move(diagnostics),
                              std::nullopt, std::nullopt, &request));
  }
  if (request.Type == "cmd.site.sync") {
    return std::make_pair(
        std::string(kEventTopic),
        bus::NewStrMapMessage("evt.site.sync_report", "skyrelay", {{"status", "ok"}}, std::nullopt,
                              std::nullopt, &request));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    std::cerr << "usage: skyrelay-sim --broker URI [--token TEXT] [--hub-id ID] [--site-id ID] "
                 "[--env prod|beta] [--silent]\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto mqtt = bus::transport::NewMqttTransport(options->broker, "skyrelay-sim-" + bus::NewUUID(),
                                               "", "", true, 1, 1);
  mqtt->SetDefaultSource("skyrelay");
  if (common::Error e = mqtt->Start()) {
    std::cerr << "skyrelay-sim: cannot connect: " << e.Message() << "\n";
    return 1;
  }
  auto inbox = bus::transport::NewMessageCh(100);
  mqtt->RegisterChannel("skyrelay-sim", inbox);
  if (common::Error e = mqtt->Subscribe(kCommandTopic)) {
    std::cerr << "skyrelay-sim: cannot subscribe: " << e.Message() << "\n";
    return 1;
  }
  std::cout << "skyrelay-sim: serving " << kCommandTopic << (options->silent ? " (silent)" : "")
            << std::endl;

  std::thread worker([&] {
    int count = 0;
    while (auto message = inbox->Take()) {
      const bus::ZentMessage* request = message->Payload.get();
      if (request == nullptr) continue;
      std::cout << "skyrelay-sim: request " << ++count << " " << request->Type << std::endl;
      if (options->silent) continue;
      auto answer = AnswerTo(*options, *request);
      if (!answer || answer->first.empty()) continue;
      if (common::Error e = mqtt->PublishToTopic(answer->first, answer->second)) {
        std::cout << "skyrelay-sim: publishing failed: " << e.Message() << std::endl;
      }
    }
  });

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  mqtt->UnregisterChannel("skyrelay-sim");
  inbox->Close();
  worker.join();
  mqtt->Stop();
  std::cout << "skyrelay-sim: stopped" << std::endl;
  return 0;
}
