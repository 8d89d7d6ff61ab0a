/*
 * Turns a NOTIFY_SOCKET value into an AF_UNIX address and sends the state as one datagram from a
 * fresh close-on-exec socket, held by a UniqueFd for the length of the call. The address is
 * checked for form and length before any socket is opened.
 */
#include "cmd/service_manager_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/unique_fd.h"

namespace vlbodvar::cmd {
common::Error SendServiceManagerNotice(std::string_view address, std::string_view state) {
  if (address.empty() || (address.front() != '/' && address.front() != '@')) {
    return common::Errorf("notification socket \"{}\" is neither a path nor an abstract name",
                          address);
  }
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  // A path needs room for its terminating zero; an abstract name is counted by length alone.
  const bool abstract = address.front() == '@';
  // Example: sun_path holds 108 bytes on Linux, so a path of up to 107 characters fits with its
  // zero byte, while an abstract name may use all 108.
  if (address.size() + (abstract ? 0 : 1) > sizeof target.sun_path) {
    return common::Errorf("notification socket \"{}\" is too long", address);
  }
  std::memcpy(target.sun_path, address.data(), address.size());
  // The leading "@" becomes the zero byte that marks the abstract namespace; the rest of the name
  // is copied unchanged.
  if (abstract) target.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  common::UniqueFd socket_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return common::Errorf("socket: {}", std::strerror(errno));
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE in the daemon.
  const ssize_t sent = sendto(socket_fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&target), length);
  if (sent < 0) return common::Errorf("send to \"{}\": {}", address, std::strerror(errno));
  if (static_cast<size_t>(sent) != state.size()) {
    return common::Errorf("send to \"{}\": the notice was cut short", address);
  }
  return {};
}

}  // namespace vlbodvar::cmd
