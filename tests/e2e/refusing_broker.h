#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vlbodvar::testing {

// A minimal MQTT 3.1.1 broker on a loopback port that accepts every connection and refuses
// every subscription (SUBACK failure code 0x80), so a client's start fails right after it has
// connected, with no retry waits. A silent one never answers a subscription at all, so the
// client waits for it.
class RefusingBroker {
 public:
  enum class Subscriptions { kRefused, kUnanswered };
  explicit RefusingBroker(Subscriptions subscriptions = Subscriptions::kRefused)
      : subscriptions_(subscriptions) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RefusingBroker() {
    done_ = true;
    thread_.join();
    close(listener_);
  }
  RefusingBroker(const RefusingBroker&) = delete;
  RefusingBroker& operator=(const RefusingBroker&) = delete;

  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  // Subscriptions refused, or left unanswered.
  int refused() const { return refused_.load(); }

 private:
  // Waits for the socket to be readable while the broker runs.
  bool Readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!done_) {
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  bool ReadAll(int fd, uint8_t* out, size_t size) const {
    while (size > 0) {
      if (!Readable(fd)) return false;
      const ssize_t n = read(fd, out, size);
      if (n <= 0) return false;
      out += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static void Send(int fd, const std::vector<uint8_t>& bytes) {
    (void)!write(fd, bytes.data(), bytes.size());
  }

  void Serve() {
    while (!done_) {
      if (!Readable(listener_)) return;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      Converse(fd);
      close(fd);
    }
  }

  // One client until it disconnects: CONNACK, refused SUBACKs, UNSUBACKs and PINGRESPs.
  void Converse(int fd) {
    for (;;) {
      uint8_t header = 0;
      if (!ReadAll(fd, &header, 1)) return;
      size_t remaining = 0;
      for (int shift = 0;; shift += 7) {
        uint8_t byte = 0;
        if (shift > 21 || !ReadAll(fd, &byte, 1)) return;
        remaining |= static_cast<size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) break;
      }
      std::vector<uint8_t> body(remaining);
      if (!ReadAll(fd, body.data(), body.size())) return;
      switch (header & 0xf0) {
        case 0x10:  // CONNECT
          Send(fd, {0x20, 0x02, 0x00, 0x00});
          break;
        case 0x80: {  // SUBSCRIBE: packet id, then (length, topic, options) per topic
          if (body.size() < 2) return;
          if (subscriptions_ == Subscriptions::kUnanswered) {
            ++refused_;
            break;
          }
          std::vector<uint8_t> ack{0x90, 0x00, body[0], body[1]};
          for (size_t at = 2; at + 2 <= body.size();) {
            at += 2 + ((static_cast<size_t>(body[at]) << 8) | body[at + 1]) + 1;
            ack.push_back(0x80);
          }
          ack[1] = static_cast<uint8_t>(ack.size() - 2);
          Send(fd, ack);
          ++refused_;
          break;
        }
        case 0xa0:  // UNSUBSCRIBE
          if (body.size() < 2) return;
          Send(fd, {0xb0, 0x02, body[0], body[1]});
          break;
        case 0xc0:  // PINGREQ
          Send(fd, {0xd0, 0x00});
          break;
        case 0xe0:  // DISCONNECT
          return;
        default:  // publications and acknowledgements need no answer here
          break;
      }
    }
  }

  const Subscriptions subscriptions_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

}  // namespace vlbodvar::testing
