#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vlbodvar::testing {

// A private mosquitto on a free loopback port (Nagle off, no persistence), for tests that need
// the real broker. Stop and Start keep the port, so clients can reconnect after a restart.
class MosquittoBroker {
 public:
  MosquittoBroker() : port_(FreePort()) {
    std::ofstream(dir_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                           << "allow_anonymous true\n"
                                           << "set_tcp_nodelay true\n"
                                           << "persistence false\n"
                                           << "max_queued_messages 100000\n";
    Start();
  }
  ~MosquittoBroker() { Stop(); }
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker and waits until it accepts connections. A restart on the kept port can
  // find it briefly taken (by a process that probed it free while the broker was down): a broker
  // that exits at once is started again until the deadline.
  bool Start() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    process_.reset();
    while (std::chrono::steady_clock::now() < deadline) {
      if (!process_ || process_->Wait(std::chrono::milliseconds(0))) {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{MosquittoPath(), "-c", dir_ / "mosquitto.conf"},
            dir_.path().string(), dir_ / "mosquitto.log");
      }
      if (Accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(5));
    process_.reset();
  }

  int port() const { return port_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  std::string host() const { return "127.0.0.1"; }

  static std::string MosquittoPath() {
    for (const char* path : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
      if (access(path, X_OK) == 0) return path;
    }
    return "mosquitto";
  }

  // A loopback TCP port nobody listens on right now, below the kernel's range for outgoing
  // connections: a port in that range can be taken as the local port of any process's outgoing
  // connection while a broker restarts on it (mosquitto's bind then fails for as long as that
  // connection lives), and a client can even connect to itself on it.
  static int FreePort() {
    const int below = EphemeralPortsStart();
    constexpr int kLowest = 10000;
    if (below - kLowest < 1000) return AnyFreePort();
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, below - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = pick(random);
      if (CanBind(port)) return port;
    }
    return AnyFreePort();
  }

  // True when something accepts TCP connections on the loopback port.
  static bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const sockaddr_in address = LoopbackAddress(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

 private:
  static int EphemeralPortsStart() {
    int low = 32768;
    int high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return low;
  }

  static sockaddr_in LoopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }

  static bool CanBind(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const sockaddr_in address = LoopbackAddress(port);
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }

  static int AnyFreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = LoopbackAddress(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }

  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace vlbodvar::testing
