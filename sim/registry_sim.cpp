// A stand-in for the cloud's update-registry service on a local broker. On every
// "cmd.manifest.get_report" it answers with the manifest read afresh from a file, with an
// "evt.error.report", or not at all, as told on its command line:
//
//   registry-sim --broker tcp://127.0.0.1:1883 --manifest manifest.json
//                [--mode manifest|error|silent] [--announce]
//
// --announce also sends the manifest once right after connecting. The file's text is sent as
// the report's "val" exactly as it stands, so a file that is not JSON makes a broken report.
// Stops on SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bus/transport/mqtt_transport.h"
#include "bus/uuid.h"
#include "bus/zent_message.h"

namespace {

using namespace vlbodvar;

constexpr const char* kService = "hub_update_registry";
constexpr const char* kCommandTopic =
    "pt:j1/mt:cmd/rt:cloud/rn:backend-service/ad:hub-update-registry";
constexpr const char* kEventTopic =
    "pt:j1/mt:evt/rt:cloud/rn:backend-service/ad:hub-update-registry";

struct Options {
  std::string broker;
  std::string manifest_file;
  std::string mode = "manifest";
  bool announce = false;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--announce") {
      options.announce = true;
      continue;
    }
    if (arg != "--broker" && arg != "--manifest" && arg != "--mode") return std::nullopt;
    if (!(v = value())) return std::nullopt;
    if (arg == "--broker") options.broker = *v;
    if (arg == "--manifest") options.manifest_file = *v;
    if (arg == "--mode") options.mode = *v;
  }
  if (options.broker.empty()) return std::nullopt;
  if (options.mode != "manifest" && options.mode != "error" && options.mode != "silent") {
    return std::nullopt;
  }
  if (options.mode == "manifest" && options.manifest_file.empty()) return std::nullopt;
  return options;
}

std::optional<std::string> ReadManifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The manifest report: the file's text goes out as "val" unchanged.
bus::ZentMessage ManifestReport(const std::string& text, const bus::ZentMessage* request) {
  bus::ZentMessage report = bus::NewMessage("evt.manifest.report", kService, "object",
                                            std::monostate(), std::nullopt, std::nullopt, request);
  report.ValueObj = text.empty() ? "null" : text;
  return report;
}

void Answer(bus::transport::MqttTransport& mqtt, const Options& options,
            const bus::ZentMessage* request) {
  if (options.mode == "silent") {
    std::cout << "registry-sim: staying silent" << std::endl;
    return;
  }
  bus::ZentMessage reply;
  if (options.mode == "error") {
    reply = bus::NewStringMessage(
        "evt.error.report", kService, "failed to process incoming message",
        bus::Props({{"msg", "registry-sim: no manifest for this hub"}}), std::nullopt, request);
  } else {
    auto text = ReadManifest(options.manifest_file);
    if (!text) {
      std::cout << "registry-sim: cannot read " << options.manifest_file << ", staying silent"
                << std::endl;
      return;
    }
    reply = ManifestReport(*text, request);
  }
  if (common::Error e = mqtt.PublishToTopic(kEventTopic, reply)) {
    std::cout << "registry-sim: publishing failed: " << e.Message() << std::endl;
    return;
  }
  std::cout << "registry-sim: sent " << reply.Type << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    std::cerr << "usage: registry-sim --broker URI --manifest FILE "
                 "[--mode manifest|error|silent] [--announce]\n";
    return 2;
  }
  // Stop signals are taken by sigwait below, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto mqtt = bus::transport::NewMqttTransport(options->broker, "registry-sim-" + bus::NewUUID(),
                                               "", "", true, 1, 1);
  mqtt->SetDefaultSource("backend-service");
  if (common::Error e = mqtt->Start()) {
    std::cerr << "registry-sim: cannot connect: " << e.Message() << "\n";
    return 1;
  }
  auto inbox = bus::transport::NewMessageCh(100);
  mqtt->RegisterChannel("registry-sim", inbox);
  if (common::Error e = mqtt->Subscribe(kCommandTopic)) {
    std::cerr << "registry-sim: cannot subscribe: " << e.Message() << "\n";
    return 1;
  }
  std::cout << "registry-sim: serving " << kCommandTopic << " in mode " << options->mode
            << std::endl;
  if (options->announce) Answer(*mqtt, *options, nullptr);

  std::thread worker([&] {
    while (auto message = inbox->Take()) {
      const bus::ZentMessage* request = message->Payload.get();
      if (request == nullptr || request->Type != "cmd.manifest.get_report" ||
          request->Service != kService) {
        continue;
      }
      std::cout << "registry-sim: manifest requested: " << request->GetRawObjectValue()
                << std::endl;
      Answer(*mqtt, *options, request);
    }
  });

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  mqtt->UnregisterChannel("registry-sim");
  inbox->Close();
  worker.join();
  mqtt->Stop();
  std::cout << "registry-sim: stopped" << std::endl;
  return 0;
}
