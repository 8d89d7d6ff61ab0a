/*
 * Checks that a TCP port answers by starting a non-blocking connect and waiting for it with poll,
 * within the caller's limit. Resolve accepts only numeric addresses, trying IPv6 before IPv4, and
 * the Socket holder closes the descriptor on every return path. Every error text starts with "dial
 * tcp host:port", with IPv6 hosts in brackets.
 */
#include "system/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace vlbodvar::system {
namespace {

// Closes the socket on every way out.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

bool Resolve(const std::string& host, uint16_t port, Endpoint& endpoint) {
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    endpoint.length = sizeof(sockaddr_in6);
    endpoint.family = AF_INET6;
    return true;
  }
  // Cleared before the IPv4 attempt reuses the same storage.
  endpoint.address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    endpoint.length = sizeof(sockaddr_in);
    endpoint.family = AF_INET;
    return true;
  }
  return false;
}

}  // namespace

common::Error ProbeTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  // A host containing a colon is taken as IPv6 and bracketed: "::1" and port 80 give "dial tcp
  // [::1]:80".
  const std::string target = "dial tcp " +
                             (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                             std::to_string(port);
  Endpoint endpoint;
  if (!Resolve(host, port, endpoint)) return common::Error(target + ": not a numeric address");

  Socket socket(::socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return common::Error(target + ": socket: " + std::strerror(errno));
  // A non-blocking connect can finish at once, which counts as success; otherwise only EINPROGRESS
  // means the outcome comes later.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&endpoint.address),
                endpoint.length) == 0) {
    return {};
  }
  if (errno != EINPROGRESS) return common::Error(target + ": connect: " + std::strerror(errno));

  pollfd waiting{socket.fd(), POLLOUT, 0};
  int ready = 0;
  // A poll interrupted by a signal is retried with the full timeout again, so the total wait can
  // exceed `timeout`.
  do {
    // The connect's own time limit: an I/O wait on the socket, not a delay of the program.
    ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return common::Error(target + ": poll: " + std::strerror(errno));
  if (ready == 0) return common::Error(target + ": i/o timeout");

  // Writability only says the connect has ended; SO_ERROR tells whether it succeeded, for example
  // ECONNREFUSED for a closed port.
  int failure = 0;
  socklen_t length = sizeof(failure);
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
    return common::Error(target + ": getsockopt: " + std::strerror(errno));
  }
  if (failure != 0) return common::Error(target + ": connect: " + std::strerror(failure));
  return {};
}

}  // namespace vlbodvar::system
