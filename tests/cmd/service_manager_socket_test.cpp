/*
 * Tests SendServiceManagerNotice by binding a datagram listener at the same address and reading
 * back each notice it sends. Both a filesystem path and an '@' abstract name are covered.
 * Addresses that are empty, relative, too long for a socket address or unbound must return an
 * error.
 */
#include "cmd/service_manager_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace vlbodvar::cmd {
namespace {

// A datagram socket bound to a NOTIFY_SOCKET-style address, as the service manager holds it.
class ListeningSocket {
 public:
  // A leading '@' marks an abstract name: its first byte becomes NUL and the length counts no
  // terminator. A path's length adds 1 for its NUL, which the zeroed sockaddr_un already holds.
  explicit ListeningSocket(const std::string& address) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, address.data(), address.size());
    const bool abstract = address.front() == '@';
    if (abstract) target.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                               (abstract ? 0 : 1));
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&target), length) == 0;
  }
  ~ListeningSocket() { close(fd_); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  bool bound() const { return bound_; }

  // Waits up to 5 s for one datagram and returns at most 256 bytes; a timeout or a failed recv
  // gives nullopt.
  std::optional<std::string> Receive() {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) return std::nullopt;
    char buffer[256];
    const ssize_t size = recv(fd_, buffer, sizeof buffer, 0);
    if (size < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(size));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A falsy result from SendServiceManagerNotice means the notice was sent; two notices in a row
// check that each arrives as its own datagram.
TEST(ServiceManagerSocket, DeliversTheNoticeToAPathAndToAnAbstractName) {
  testing::TempDir dir;
  const std::string addresses[] = {
      (dir.path() / "notify").string(),
      "@vlbodvar-notice-test-" + std::to_string(getpid()),
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    ListeningSocket listener(address);
    ASSERT_TRUE(listener.bound());
    ASSERT_FALSE(SendServiceManagerNotice(address, "READY=1"));
    EXPECT_EQ(listener.Receive(), "READY=1");
    ASSERT_FALSE(SendServiceManagerNotice(address, "WATCHDOG=1"));
    EXPECT_EQ(listener.Receive(), "WATCHDOG=1");
  }
}

// Each of these addresses must produce an error rather than a silent success.
TEST(ServiceManagerSocket, RefusesAddressesItCannotReach) {
  testing::TempDir dir;
  const std::string cases[] = {
      "",
      "run/systemd/notify",                      // relative
      "/" + std::string(200, 'x'),               // longer than a socket address holds
      (dir.path() / "nobody-listens").string(),  // nothing bound there
  };
  for (const std::string& address : cases) {
    SCOPED_TRACE(address);
    EXPECT_TRUE(SendServiceManagerNotice(address, "READY=1"));
  }
}

}  // namespace
}  // namespace vlbodvar::cmd
