// A stand-in for the cloud site service, for the demo: a TLS gRPC server on a loopback port
// with one site. It makes its own test CA in DIR, whose ca.pem the hub must trust:
//
//   skadi-sim --dir DIR [--port N] [--site-id ID] [--timezone NAME]
//
// Prints "skadi-sim: serving on PORT" once it listens. Stops on SIGINT or SIGTERM.

#include <csignal>
#include <iostream>
#include <string>

#include "skadi_server.h"

int main(int argc, char** argv) {
  std::string dir;
  int port = 0;
  std::string site_id = "site-sim-1";
  std::string zone = "Europe/Oslo";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--port") {
      port = std::stoi(value);
    } else if (arg == "--site-id") {
      site_id = value;
    } else if (arg == "--timezone") {
      zone = value;
    }
  }
  if (dir.empty()) {
    std::cerr << "usage: skadi-sim --dir DIR [--port N] [--site-id ID] [--timezone NAME]\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto pki = vlbodvar::sim::MakeTestPki(dir);
  if (!pki.ok()) {
    std::cerr << "skadi-sim: " << pki.error().Message() << "\n";
    return 1;
  }
  auto server = vlbodvar::sim::StartSkadiServer(pki->server_cert_file, pki->server_key_file, port);
  if (!server.ok()) {
    std::cerr << "skadi-sim: " << server.error().Message() << "\n";
    return 1;
  }
  (*server)->SetSite(site_id, {"Sim home", true, zone});
  std::cout << "skadi-sim: serving on " << (*server)->Port() << " with CA " << pki->ca_file
            << std::endl;
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  std::cout << "skadi-sim: stopped" << std::endl;
  return 0;
}
