// Batches, checkups, fixups and the archive switch end to end: the real daemon inside a private
// hub whose maintenance scripts are recording fakes.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/json.h"
#include "daemon_fixture.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using Call = testing::HubSandbox::Call;

// Response topic for requests that must be answered on a topic of the test's own choosing; Request
// checks that every answer comes back on it.
constexpr const char* kBatchRespTo = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
constexpr uint16_t kInfluxDbPort = 8086;

// Standard padded Base64, used to wrap serialized messages as batch entries. Each 3-byte group
// becomes 4 characters; a short final group is zero-filled and gets n+1 real characters plus '='
// padding, so 1 leftover byte gives "xx==" and 2 give "xxx=".
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes left in this group, 1 to 3; only the last group can be short.
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      // Missing bytes shift in as zero so the 24-bit group is always full width.
      group = (group << 8) | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      // Character k takes bits 18-6k..23-6k of the group; positions past n become '='.
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

// The InfluxDB port listening on every address of this host, while it lives.
class InfluxDbPort {
 public:
  // Binds the port on the IPv6 wildcard address and listens but never accepts. A connect still
  // completes in the kernel's backlog, which is what the checkup needs to see.
  InfluxDbPort() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(kInfluxDbPort);
    int on = 1;
    // Short-circuit chain: any failed step leaves ok_ false and skips the rest. SO_REUSEADDR lets
    // a port left in TIME_WAIT by an earlier run be bound again.
    ok_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  ~InfluxDbPort() {
    // Closing the socket in the destructor makes later connects to the port fail, which the
    // checkup test relies on.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class GatewayBatchE2ETest : public testing::DaemonTest {
 protected:
  // Replaces the fixture's systemctl fake with one that reports bexmo as running and exits 0 for
  // every other call.
  void SetUp() override {
    DaemonTest::SetUp();
    hub_.SetResponse("systemctl", R"SH(case "$1 $2" in
  "status bexmo") echo "   Active: active (running)";;
esac
exit 0)SH");
  }

  // Sends with kBatchRespTo as the response topic and waits up to 30 s. Returns nullopt when no
  // answer or no payload arrives; otherwise it also checks the topic and that the correlation id
  // is the request's uid.
  std::optional<bus::ZentMessage> Request(const std::string& type, const std::string& value_type,
                                          bus::ZentValue value) {
    const std::string uid = Send(type, value_type, std::move(value), "vlbodvar", kBatchRespTo);
    auto answer = Answer(uid, 30s);
    if (!answer || !answer->Payload) return std::nullopt;
    EXPECT_EQ(answer->Topic, kBatchRespTo);
    EXPECT_EQ(answer->Payload->CorrelationID, uid);
    return *answer->Payload;
  }

  // For the checkup and fixup commands: the target goes as a plain string, and the reply's string
  // map comes back. A missing answer or a non-map value yields an empty map, so the following
  // EXPECT_EQ fails instead of crashing.
  bus::StrMap Routine(const std::string& type, const std::string& target) {
    auto answer = Request(type, "string", target);
    EXPECT_TRUE(answer) << "no answer to " << type << " " << target;
    return answer ? answer->GetStrMapValue().value_or(bus::StrMap{}) : bus::StrMap{};
  }

  // The calls of the sandbox's tools by base name, sudo's included.
  std::vector<Call> CallsOf(const std::string& tool) const {
    std::vector<Call> found;
    for (Call call : hub_.Calls()) {
      // The first element of a recorded call is the tool's full path.
      const std::string& path = call.front();
      // When the path has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is
      // compared.
      if (path.substr(path.rfind('/') + 1) == tool) {
        // The path is replaced by the base name so expectations don't depend on where the sandbox
        // installs its tools.
        call.front() = tool;
        found.push_back(std::move(call));
      }
    }
    return found;
  }
  bool AwaitCalls(const std::string& tool, size_t count) {
    // Polls at most 200 times at 50 ms, about 10 s, for commands whose effect arrives without an
    // answer.
    for (int i = 0; i < 200 && CallsOf(tool).size() < count; ++i) std::this_thread::sleep_for(50ms);
    return CallsOf(tool).size() >= count;
  }
};

TEST_F(GatewayBatchE2ETest, BatchAnswersTheStatusEntryAndRefusesTheLockedOnes) {
  StartDaemon();
  // Drops the calls made during start so only the batch's calls are compared.
  hub_.ClearCalls();
  auto entry = [](const std::string& op, bool blocking) {
    bus::ZentMessage m = bus::NewStrMapMessage("cmd.app.ctrl", "vlbodvar",
                                               bus::StrMap{{"app", "bexmo"}, {"op", op}});
    if (blocking) m.WithProperty("blocking_op", "");
    return m;
  };
  const bus::ZentMessage status = entry("status", false);
  // Four entries: status, start, restart marked blocking, and a string that isn't Base64. The
  // report below holds three results, so the undecodable entry yields none.
  const common::Json entries =
      common::Json::array({Base64(status.SerializeToJson().value()),
                           Base64(entry("start", false).SerializeToJson().value()),
                           Base64(entry("restart", true).SerializeToJson().value()), "not base64"});

  auto answer = Request("cmd.batch.execute", "object", entries);
  ASSERT_TRUE(answer) << "no batch report";
  EXPECT_EQ(answer->Type, "evt.batch.exec_report");
  const common::Json results = answer->GetObjectValue().value();
  ASSERT_EQ(results.size(), 3u) << results.dump();
  EXPECT_EQ(results[0]["type"], "evt.app.ctrl_report");
  EXPECT_EQ(results[0]["corid"], status.UID);
  EXPECT_EQ(results[0]["val"]["app_status"], "active");
  // The two change entries come back with an empty type, and the sudo check below shows that only
  // the status entry reached systemctl.
  EXPECT_EQ(results[1]["type"], "");
  EXPECT_EQ(results[2]["type"], "");
  EXPECT_EQ(CallsOf("sudo"), (std::vector<Call>{{"sudo", "/bin/systemctl", "status", "bexmo"}}));

  // The batch gave the lock back: a change runs now.
  auto after = Request("cmd.app.ctrl", "str_map", bus::StrMap{{"app", "bexmo"}, {"op", "start"}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->GetStrMapValue().value().at("op_status"), "ok");
}

TEST_F(GatewayBatchE2ETest, CheckupReachesTheInfluxDbPortOrFails) {
  StartDaemon();
  {
    InfluxDbPort influxdb;
    // Skips when another process holds the port, since the success case can't be arranged.
    if (!influxdb.ok()) GTEST_SKIP() << "port 8086 is taken on this machine";
    EXPECT_EQ(Routine("cmd.gateway.checkup", "influxdb"),
              (bus::StrMap{{"checkup", "influxdb"}, {"status", "success"}}));
  }
  // The inner block has closed the listener, so the same checkup now has to report failure.
  EXPECT_EQ(Routine("cmd.gateway.checkup", "influxdb"),
            (bus::StrMap{{"checkup", "influxdb"}, {"status", "failed"}}));
  EXPECT_NE(daemon_->Output().find("connection to influxdb failed."), std::string::npos);
  EXPECT_EQ(Routine("cmd.gateway.checkup", "dpkg-configure"),
            (bus::StrMap{{"checkup", "dpkg-configure"}, {"status", "not supported"}}));
}

TEST_F(GatewayBatchE2ETest, FixupsRunTheirScriptsThroughSudo) {
  // Makes the influxdb fixup script fail with status 2, so the daemon has a failing script to
  // report.
  hub_.SetResponse("vl-fixup-influxdb", "echo 'cannot repair'; exit 2");
  StartDaemon();
  hub_.ClearCalls();
  EXPECT_EQ(Routine("cmd.gateway.fixup", "dpkg-configure"),
            (bus::StrMap{{"fixup", "dpkg-configure"}, {"status", "success"}}));
  EXPECT_EQ(Routine("cmd.gateway.fixup", "influxdb"),
            (bus::StrMap{{"fixup", "influxdb"}, {"status", "failed"}}));
  EXPECT_EQ(Routine("cmd.gateway.fixup", "kernel"),
            (bus::StrMap{{"fixup", "kernel"}, {"status", "not supported"}}));
  // Only the dpkg-configure fixup runs sudo with -n. The unsupported kernel fixup runs nothing.
  EXPECT_EQ(CallsOf("sudo"), (std::vector<Call>{{"sudo", "-n", "vl-fixup-dpkg-configure"},
                                                {"sudo", "vl-fixup-influxdb"}}));
  EXPECT_EQ(CallsOf("vl-fixup-dpkg-configure").size(), 1u);
  EXPECT_EQ(CallsOf("vl-fixup-influxdb").size(), 1u);
  EXPECT_NE(daemon_->Output().find("vl-fixup-influxdb failed with error."), std::string::npos);
}

TEST_F(GatewayBatchE2ETest, ArchiveSwitchRunsTheScriptWithTheNameAsOneArgument) {
  StartDaemon();
  hub_.ClearCalls();
  // The archive name contains a space and a shell separator. The checks below require it to arrive
  // as a single argument, and reboot is never run.
  const std::string uid = Send("cmd.gateway.switch_archive", "string",
                               std::string("beta 2; reboot"), "vlbodvar", kBatchRespTo);
  ASSERT_TRUE(AwaitCalls("vl-switch-archive", 1));
  EXPECT_EQ(CallsOf("sudo"), (std::vector<Call>{{"sudo", "vl-switch-archive", "beta 2; reboot"}}));
  EXPECT_EQ(CallsOf("vl-switch-archive"),
            (std::vector<Call>{{"vl-switch-archive", "beta 2; reboot"}}));
  EXPECT_TRUE(CallsOf("reboot").empty());
  // The switch sends no answer, so a short 1 s wait is enough to show that none comes.
  EXPECT_FALSE(Answer(uid, 1s)) << "the switch answers nothing";
}

}  // namespace
}  // namespace vlbodvar
