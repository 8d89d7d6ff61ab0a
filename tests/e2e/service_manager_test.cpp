// The daemon under a service manager: readiness and watchdog notifications on NOTIFY_SOCKET, as
// systemd gives them to a unit of Type=notify with WatchdogSec.
#include <sys/poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "daemon_fixture.h"

namespace vlbodvar::testing {
namespace {

// One notification datagram and the process that sent it.
struct Notification {
  std::string text;
  pid_t sender = 0;
};

// A datagram socket in the abstract namespace standing in for systemd's notify socket.
class NotifySocket {
 public:
  NotifySocket() {
    static std::atomic<int> counter{0};
    name_ = "vlbodvar-notify-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    const int on = 1;
    EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << strerror(errno);
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The value of NOTIFY_SOCKET that names this socket.
  std::string Address() const { return "@" + name_; }

  // The next datagram within `timeout`.
  std::optional<Notification> Receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec data{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = recvmsg(fd_, &message, 0);
    if (size < 0) return std::nullopt;
    Notification notification{std::string(buffer, static_cast<size_t>(size)), 0};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        notification.sender = credentials.pid;
      }
    }
    return notification;
  }

  // Datagrams until one whose text is `text` (included), within `timeout`; empty when none.
  std::vector<Notification> ReceiveUntil(const std::string& text,
                                         std::chrono::milliseconds timeout) {
    std::vector<Notification> received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto notification = Receive(std::max(left, std::chrono::milliseconds(1)));
      if (!notification) continue;
      received.push_back(*notification);
      if (notification->text == text) return received;
    }
    return {};
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class ServiceManagerTest : public DaemonTest {
 protected:
  // Starts the daemon as StartDaemon does, with `environment` added to its own.
  void StartWith(const std::vector<std::pair<std::string, std::string>>& environment) {
    work_.Write("config.json",
                "{\"mqtt_server_uri\": \"" + broker_.uri() + "\", \"log_level\": \"debug\"}");
    daemon_ =
        std::make_unique<ChildProcess>(hub_.Wrap({testing::DaemonProgram(), "-c", conf_ / ""}),
                                       work_.path().string(), output_ / "daemon.log", environment);
  }

  // The daemon serves: a discovery request is answered.
  bool Serves() {
    const auto request = bus::NewNullMessage("cmd.discovery.request", "system");
    return Answer(peer_->Send("pt:j1/mt:cmd/rt:discovery", request), 10s).has_value();
  }

  bool ReportedRunning() {
    return peer_
        ->Await(
            [](const bus::Message& m) {
              return m.Topic == kEventTopic && m.Payload && m.Payload->Type == "evt.state.report" &&
                     m.Payload->GetStringValue().value_or("") == "RUNNING";
            },
            10s)
        .has_value();
  }

  NotifySocket notify_;
};

TEST_F(ServiceManagerTest, ReadyOnceServingThenWatchdogPingsThenStopping) {
  // A watchdog of one second: a ping every half second.
  StartWith({{"NOTIFY_SOCKET", notify_.Address()}, {"WATCHDOG_USEC", "1000000"}});

  const auto until_ready = notify_.ReceiveUntil("READY=1", 60s);
  ASSERT_FALSE(until_ready.empty()) << daemon_->Output();
  EXPECT_EQ(until_ready.size(), 1u) << "something came before READY=1: " << until_ready[0].text;
  // Ready means started: "RUNNING" was reported and the daemon answers at once.
  EXPECT_TRUE(daemon_->WaitForOutput("application: the application is started", 5s));
  EXPECT_TRUE(ReportedRunning());
  EXPECT_TRUE(Serves());

  // Pings, every one from the daemon's main process (systemd's NotifyAccess=main).
  int pings = 0;
  for (int i = 0; i < 3; ++i) {
    const auto until_ping = notify_.ReceiveUntil("WATCHDOG=1", 5s);
    ASSERT_EQ(until_ping.size(), 1u) << "expected a lone watchdog ping";
    EXPECT_EQ(until_ping[0].sender, daemon_->pid());
    ++pings;
  }
  EXPECT_EQ(pings, 3);

  daemon_->Signal(SIGTERM);
  EXPECT_FALSE(notify_.ReceiveUntil("STOPPING=1", 30s).empty());
  EXPECT_EQ(daemon_->Wait(60s), 0);
  // Nothing after the stopping notice: the pings ended with it.
  EXPECT_FALSE(notify_.Receive(1500ms).has_value());
}

TEST_F(ServiceManagerTest, WithoutANotifySocketTheDaemonRunsAndSendsNothing) {
  // A watchdog interval alone (no socket to send to) changes nothing.
  StartWith({{"WATCHDOG_USEC", "1000000"}});
  ASSERT_TRUE(daemon_->WaitForOutput("application: the application is started", 60s))
      << daemon_->Output();
  EXPECT_TRUE(Serves());
  EXPECT_FALSE(notify_.Receive(1500ms).has_value());
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(60s), 0);
  EXPECT_EQ(daemon_->Output().find("service manager:"), std::string::npos) << daemon_->Output();
}

}  // namespace
}  // namespace vlbodvar::testing
