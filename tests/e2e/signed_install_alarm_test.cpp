// Signed package installs and the alarm-service summary in the running daemon: packages from a
// real local HTTPS server that the private hub trusts, the package tools faked in the hub, the
// version report from the registry simulator, and the home-automation core app played by a peer
// on the same broker.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "daemon_fixture.h"
#include "programs.h"
#include "support/https_test_server.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DaemonTest;
using Call = testing::HubSandbox::Call;

constexpr const char* kSignedRespTo = "pt:j1/mt:rsp/rt:app/rn:e2e-tester/ad:1";
constexpr const char* kPackage = "/var/cache/veltro/vlbodvar/package.deb";
constexpr const char* kSignature = "/var/cache/veltro/vlbodvar/package.deb.sig";
constexpr const char* kCannotInstall = "Cannot download and install signed package.";
constexpr const char* kSignedStatus =
    "Package: alpha\nStatus: install ok installed\nVersion: 1.0\n"
    "Maintainer: Veltro <dev@veltro.io>\nArchitecture: armhf\nDescription: hub app\n\n";
constexpr const char* kSignedManifest =
    R"({"packages":[{"name":"alpha","updates":{"critical":"1.0","recommended":"1.1"}}]})";

// Reads the whole file in binary mode; a path that cannot be opened yields an empty string, so a
// missing install file shows up as an empty-content mismatch rather than a crash.
std::string SlurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Shares one HTTPS server and its file tree across all tests of the suite; each test gets a fresh
// hub, daemon and registry simulator from SetUp.
class SignedInstallE2ETest : public DaemonTest {
 protected:
  // Each package and signature sits under either /repo/ or /packages/<name>/, so the first test
  // can fetch from both places; the two big signatures are 1048576 and 1048577 bytes, one on each
  // side of the size limit checked later.
  static void SetUpTestSuite() {
    root_ = new testing::TempDir();
    root_->Write("repo/alpha_1.1_armhf.deb", "alpha package");
    root_->Write("packages/alpha/alpha_1.1_armhf.deb.sig", "alpha signature");
    root_->Write("packages/beta/beta_2.0_armhf.deb", "beta package");
    root_->Write("repo/beta_2.0_armhf.deb.sig", "beta signature");
    root_->Write("packages/big/at-limit.deb.sig", std::string(1048576, 's'));
    root_->Write("packages/big/over-limit.deb.sig", std::string(1048577, 's'));
    server_ = new testing::HttpsTestServer(root_->path().string());
  }
  // The server is deleted before the directory it serves.
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
  }

  void SetUp() override {
    DaemonTest::SetUp();
    // The private hub trusts the test server's CA as its only root.
    hub_.WriteFile("/etc/ssl/certs/ca-certificates.crt", SlurpFile(server_->CaFile()));
    // The cache and log directories, as the package creates them.
    hub_.WriteFile("/var/cache/veltro/vlbodvar/.keep", "");
    hub_.WriteFile("/var/log/veltro/vlbodvar/.keep", "");
    // Marks alpha 1.0 as installed, so the version report built after an install has an alpha
    // entry to show.
    hub_.WriteFile("/var/lib/dpkg/status", kSignedStatus);
    // The fake prints the package name that the daemon reads through dpkg-deb -f <package>
    // Package; here it is alpha, not the daemon's own package.
    hub_.SetResponse("dpkg-deb", "echo alpha");
    // Keeps what it was given to install where the test can read it.
    hub_.SetResponse("vl-installsigned",
                     "cp \"$1\" /var/lib/vlb-sandbox/installed.deb && "
                     "cp \"$2\" /var/lib/vlb-sandbox/installed.sig");
    // Sets the package storage base and the app-store repo prefix. These are the two URL prefixes
    // that the refusal cases below treat as allowed places.
    StartDaemon(R"("package_storage_url": ")" + server_->Base() +
                R"(", "app_store_repo_prefix": ")" + server_->Url("/repo/") + R"(")");
    work_.Write("manifest.json", kSignedManifest);
    // The registry simulator answers in manifest mode, and the install answer is its version
    // report. It must be serving before any install is sent, hence the assertion on its start
    // line.
    registry_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::RegistrySimProgram(), "--broker", broker_.uri(),
                                 "--manifest", work_ / "manifest.json", "--mode", "manifest"},
        work_.path().string(), output_ / "registry.log");
    ASSERT_TRUE(registry_->WaitForOutput("registry-sim: serving", 30s)) << registry_->Output();
  }

  // Sends the signed-install command to the daemon with kSignedRespTo as the response topic, and
  // returns the command's uid for Answer.
  std::string Install(const std::string& deb, const std::string& sig) {
    return Send("cmd.app.install_signed", "str_map",
                bus::StrMap{{"deb_url", deb}, {"sig_url", sig}}, "vlbodvar", kSignedRespTo);
  }

  // Waits for the n-th failure log of the daemon and returns the output up to there.
  bool AwaitFailures(size_t count) {
    // The daemon's output is cumulative, so counting every occurrence lets a caller wait for the
    // n-th failure. With cases sent one after another, count i+1 means case i has been handled.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string output = daemon_->Output();
      size_t found = 0;
      for (size_t at = output.find(kCannotInstall); at != std::string::npos;
           at = output.find(kCannotInstall, at + 1)) {
        ++found;
      }
      if (found >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The calls that touched the downloaded files.
  std::vector<Call> InstallCalls() const {
    std::vector<Call> calls;
    for (const auto& call : hub_.Calls()) {
      // Keeps a call if any of its arguments equals the cached package path, which leaves only the
      // calls that handled the download.
      if (std::find(call.begin(), call.end(), kPackage) != call.end()) calls.push_back(call);
    }
    return calls;
  }

  bool CacheEmpty() const {
    // Both successful and refused installs are expected to leave this true.
    return !hub_.WrittenInside(kPackage) && !hub_.WrittenInside(kSignature);
  }

  static testing::TempDir* root_;
  static testing::HttpsTestServer* server_;
  // Created per test in SetUp, so each test gets its own registry simulator and log.
  std::unique_ptr<ChildProcess> registry_;
};

// Null until SetUpTestSuite runs.
testing::TempDir* SignedInstallE2ETest::root_ = nullptr;
testing::HttpsTestServer* SignedInstallE2ETest::server_ = nullptr;

TEST_F(SignedInstallE2ETest, InstallsFromEitherPlaceThenReportsTheVersions) {
  struct Case {
    std::string deb;
    std::string sig;
    std::string package;
    std::string signature;
  };
  // The two cases swap places: the alpha package comes from /repo/ with its signature under
  // /packages/, and the beta package the other way round.
  for (const Case& c :
       std::vector<Case>{{"/repo/alpha_1.1_armhf.deb", "/packages/alpha/alpha_1.1_armhf.deb.sig",
                          "alpha package", "alpha signature"},
                         {"/packages/beta/beta_2.0_armhf.deb", "/repo/beta_2.0_armhf.deb.sig",
                          "beta package", "beta signature"}}) {
    SCOPED_TRACE(c.deb);
    // Clearing the calls and noting the request count limits the checks below to this case alone.
    hub_.ClearCalls();
    const auto requests = server_->Requests().size();
    const std::string uid = Install(server_->Url(c.deb), server_->Url(c.sig));
    auto report = Answer(uid, 60s);
    ASSERT_TRUE(report && report->Payload) << daemon_->Output();
    EXPECT_EQ(report->Payload->Type, "evt.app.version_report");
    EXPECT_EQ(report->Topic, kSignedRespTo);
    // The report's raw JSON must mention alpha; alpha 1.0 comes from the status file written in
    // SetUp.
    EXPECT_NE(report->Payload->GetRawObjectValue().find(R"("alpha")"), std::string::npos);

    // The signature first, then the package; then the package system's signed install.
    const auto served = server_->Requests();
    // Only the requests made since this case began are compared: the signature is fetched before
    // the package.
    EXPECT_EQ(std::vector<std::string>(served.begin() + static_cast<long>(requests), served.end()),
              (std::vector<std::string>{c.sig, c.deb}));
    // Three calls in this order: the package-name read, the install through sudo -n, and the fake
    // tool's own record of being run by sudo.
    EXPECT_EQ(InstallCalls(),
              (std::vector<Call>{{"/usr/bin/dpkg-deb", "-f", kPackage, "Package"},
                                 {"/usr/bin/sudo", "-n", "vl-installsigned", kPackage, kSignature},
                                 {"/usr/bin/vl-installsigned", kPackage, kSignature}}));
    // The fake tool copied its arguments to the sandbox control directory, so these prove that the
    // bytes installed are the bytes served.
    EXPECT_EQ(SlurpFile(hub_.path() / "control/installed.deb"), c.package);
    EXPECT_EQ(SlurpFile(hub_.path() / "control/installed.sig"), c.signature);
    EXPECT_TRUE(CacheEmpty());
  }
}

TEST_F(SignedInstallE2ETest, RefusedAddressesAreNeverFetched) {
  const std::string good_deb = server_->Url("/repo/alpha_1.1_armhf.deb");
  const std::string good_sig = server_->Url("/packages/alpha/alpha_1.1_armhf.deb.sig");
  struct Case {
    std::string deb;
    std::string sig;
    std::string error;
  };
  // Cases in order: a '..' segment in the package URL, a '.' segment in the signature URL, an
  // extra directory under /repo/, a host and port outside both prefixes, and a package URL ending
  // in .sig. Each expected message names which of the two URLs was refused.
  const std::vector<Case> cases = {
      {server_->Url("/packages/../alpha_1.1_armhf.deb"), good_sig,
       "Forbidden url for signed Debian package: " +
           server_->Url("/packages/../alpha_1.1_armhf.deb") + " - contains forbidden character"},
      {good_deb, server_->Url("/packages/./alpha_1.1_armhf.deb.sig"),
       "Forbidden url for Debian package signature: " +
           server_->Url("/packages/./alpha_1.1_armhf.deb.sig") + " - contains forbidden character"},
      {server_->Url("/repo/alpha/alpha_1.1_armhf.deb"), good_sig,
       "Forbidden url for signed Debian package: " +
           server_->Url("/repo/alpha/alpha_1.1_armhf.deb") + " - does not have expected nesting"},
      {"https://127.0.0.1:1/repo/alpha_1.1_armhf.deb", good_sig,
       "Forbidden url for signed Debian package: https://127.0.0.1:1/repo/alpha_1.1_armhf.deb - "
       "does not start with desired prefix"},
      {good_deb + ".sig", good_deb,
       "Forbidden url for signed Debian package: " + good_deb + ".sig - does not end with .deb"},
  };
  hub_.ClearCalls();
  const auto requests = server_->Requests().size();
  // Each case waits for its own failure line before the next is sent, so the error text found
  // belongs to a handled request.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string uid = Install(cases[i].deb, cases[i].sig);
    ASSERT_TRUE(AwaitFailures(i + 1)) << daemon_->Output();
    EXPECT_NE(daemon_->Output().find(cases[i].error), std::string::npos) << cases[i].error;
  }
  // The server saw no new request, so every URL was refused before any download.
  EXPECT_EQ(server_->Requests().size(), requests) << "a refused address was fetched";
  EXPECT_TRUE(InstallCalls().empty());
  EXPECT_TRUE(CacheEmpty());
}

TEST_F(SignedInstallE2ETest, SignatureOfExactlyTheLimitIsInstalledOneByteMoreIsNot) {
  const std::string deb = server_->Url("/repo/alpha_1.1_armhf.deb");
  const std::string at_limit = server_->Url("/packages/big/at-limit.deb.sig");
  // A signature of exactly 1048576 bytes is accepted and the install completes with an answer.
  ASSERT_TRUE(Answer(Install(deb, at_limit), 60s)) << daemon_->Output();
  EXPECT_EQ(SlurpFile(hub_.path() / "control/installed.sig").size(), 1048576u);
  EXPECT_TRUE(CacheEmpty());

  // Clearing the calls makes the later empty-call check cover only the two failing installs.
  hub_.ClearCalls();
  const std::string over = server_->Url("/packages/big/over-limit.deb.sig");
  // No answer is expected here, so the uid is dropped and the failure is read from the log
  // instead.
  Install(deb, over);
  ASSERT_TRUE(AwaitFailures(1)) << daemon_->Output();
  EXPECT_NE(
      daemon_->Output().find("size limit, 1048576 bytes, exceeded when downloading file " + over),
      std::string::npos);
  // A package URL that passes the address checks but is not on the server gives a 404, so
  // downloads after the signature can fail too.
  const std::string missing = server_->Url("/repo/missing_1.0_armhf.deb");
  Install(missing, server_->Url("/packages/alpha/alpha_1.1_armhf.deb.sig"));
  ASSERT_TRUE(AwaitFailures(2)) << daemon_->Output();
  EXPECT_NE(daemon_->Output().find("HTTP 404 Not Found when downloading " + missing),
            std::string::npos);
  EXPECT_TRUE(InstallCalls().empty());
  EXPECT_TRUE(CacheEmpty());
}

// The daemon's own package: the install writes into the update log itself, so the log grows
// as the install runs, and an install that outlives the daemon (whose service the package
// restarts) still finishes and writes its last lines there. The fake install writes a line,
// waits for the test's word, then writes more on both streams.
TEST_F(SignedInstallE2ETest, OwnPackageInstallWritesTheUpdateLogAsItRunsAndOutlivesTheDaemon) {
  constexpr const char* kLog = "/var/log/veltro/vlbodvar/update.log";
  // The last line goes to stderr in the fake, so matching the whole text shows that both streams
  // land in the log, in order.
  constexpr const char* kWhole = "unpacking vlbodvar\nconfiguring vlbodvar\nrestarting\n";
  hub_.SetResponse("dpkg-deb", "echo vlbodvar");
  // The fake prints one line, then checks for the go file every 0.1 s up to 600 times (about 60
  // s), then prints the rest.
  hub_.SetResponse("vl-installsigned",
                   "echo unpacking vlbodvar; "
                   "for i in $(seq 600); do [ -e /var/lib/vlb-sandbox/go ] && break; sleep 0.1; "
                   "done; echo configuring vlbodvar; echo restarting >&2");
  // Polls up to 300 times at 100 ms (about 30 s) until the log equals want, and returns the log as
  // it stands, so a failed assertion prints the actual content.
  auto await_log = [&](const std::string& want) {
    for (int i = 0; i < 300 && hub_.ReadFile(kLog) != want; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return hub_.ReadFile(kLog);
  };
  // The first round leaves the daemon running; the second stops it while the install is still
  // waiting.
  for (const bool stop_daemon : {false, true}) {
    SCOPED_TRACE(stop_daemon ? "daemon stopped meanwhile" : "daemon running");
    // Removes the go file left by the previous round so that the fake blocks again.
    std::filesystem::remove(hub_.path() / "control/go");
    const std::string uid = Install(server_->Url("/repo/alpha_1.1_armhf.deb"),
                                    server_->Url("/packages/alpha/alpha_1.1_armhf.deb.sig"));
    ASSERT_EQ(await_log("unpacking vlbodvar\n"), "unpacking vlbodvar\n") << daemon_->Output();
    // A short pause followed by an unchanged log shows that the install really waits for the go
    // file instead of finishing early.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(hub_.ReadFile(kLog), "unpacking vlbodvar\n") << "the install was let go on";
    if (stop_daemon) {
      // The daemon is stopped while the install is blocked and has written only its first line.
      daemon_->Signal(SIGTERM);
      ASSERT_TRUE(daemon_->Wait(60s)) << daemon_->Output();
    }
    // Creating the go file lets the fake install finish.
    std::ofstream(hub_.path() / "control/go");
    EXPECT_EQ(await_log(kWhole), kWhole);
    // An answer can only come while the daemon still runs.
    if (!stop_daemon) {
      ASSERT_TRUE(Answer(uid, 60s)) << daemon_->Output();
    }
  }
}

// The core app's answers, by component.
const char* kDevices = R"([
  {"id": 11, "client": {"name": "Smoke hall"}, "room": 1,
   "zent": {"adapter": "quarnel", "address": "4"}},
  {"id": 12, "zent": {"adapter": "bexmo", "address": "ab"}}])";
const char* kRooms = R"([{"id": 1, "alias": "Hall", "type": "hallway", "area": 3},
                         {"id": 2, "alias": "Attic"}])";
const char* kService = R"({"fireAlarm": {"enabled": true, "delay": 30}})";
const char* kAreas =
    R"([{"id": 3, "name": "Home", "type": "home", "props": {"hNumber": "H0101", "transNr": "77"}}])";

// Expected mapping: client.name becomes name, room becomes room_id, and the zent adapter and
// address become ad and addr with "_0" appended. The adapter quarnel appears as qnl while bexmo is
// unchanged, and missing fields become null.
const char* kDevicesSummary =
    R"([{"id":11,"name":"Smoke hall","room_id":1,"ad":"qnl","addr":"4_0"},)"
    R"({"id":12,"name":null,"room_id":null,"ad":"bexmo","addr":"ab_0"}])";
// alias becomes name and area becomes area_id; the attic lacks type and area, so both become null.
const char* kRoomsSummary = R"([{"id":1,"name":"Hall","type":"hallway","area_id":3},)"
                            R"({"id":2,"name":"Attic","type":null,"area_id":null}])";
// Areas pass through unchanged.
const char* kAreasSummary =
    R"([{"id":3,"name":"Home","type":"home","props":{"hNumber":"H0101","transNr":"77"}}])";

// The peer listens here for the daemon's requests to the core app.
constexpr const char* kTolvanTopic = "pt:j1/mt:cmd/rt:app/rn:tolvan/ad:1";

class AlarmServiceE2ETest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    StartDaemon();
    core_ =
        std::make_unique<testing::BusPeer>(broker_.uri(), std::vector<std::string>{kTolvanTopic});
  }
  // The serving thread uses core_ and components_, so it is joined before the fixture tears them
  // down.
  void TearDown() override {
    if (serving_.joinable()) serving_.join();
    DaemonTest::TearDown();
  }

  // Plays the core app for the next four requests; the components in `silent` get no answer.
  void Serve(std::vector<std::string> silent) {
    // The previous serving thread is joined before components_ is cleared, so no old thread writes
    // into the new list.
    if (serving_.joinable()) serving_.join();
    components_.clear();
    serving_ = std::thread([this, silent] {
      // Each summary asks for four components, one request each; the thread ends early on a 30 s
      // timeout or an unreadable payload.
      for (int i = 0; i < 4; ++i) {
        auto request = core_->Await(
            [](const bus::Message& m) { return m.Payload && m.Payload->Type == "cmd.pd7.request"; },
            30s);
        if (!request) return;
        auto value = request->Payload->GetObjectValue();
        if (!value.ok()) return;
        // The component is the first entry of param.components in the request.
        const std::string component = (*value)["param"]["components"][0].get<std::string>();
        components_.push_back(component);
        // Silent components are still recorded, so the request order can be checked even for
        // unanswered ones.
        if (std::find(silent.begin(), silent.end(), component) != silent.end()) continue;
        // Any component other than device, room or service gets the areas data.
        const std::string data = component == "device"    ? kDevices
                                 : component == "room"    ? kRooms
                                 : component == "service" ? kService
                                                          : kAreas;
        common::Json answer_value = {{"errors", nullptr},
                                     {"cmd", "get"},
                                     {"param", {{component, common::ParseJson(data).value()}}},
                                     {"success", true}};
        bus::ZentMessage answer =
            bus::NewObjectMessage("evt.pd7.response", "tolvan", std::move(answer_value),
                                  std::nullopt, std::nullopt, request->Payload.get());
        // The answer goes to the topic the request names as its response topic.
        core_->Send(request->Payload->ResponseToTopic, answer);
      }
    });
  }

  // Asks for the summary and returns its value as compact JSON.
  std::string Summary(std::chrono::seconds wait = 30s) {
    const std::string uid =
        Send("cmd.tolv.get_alarm_service", "null", bus::ZentValue(), "vlbodvar", kSignedRespTo);
    auto answer = Answer(uid, wait);
    // Placeholder texts make a missing or unreadable answer show up as a readable mismatch in the
    // caller's EXPECT_EQ.
    if (!answer || !answer->Payload) return "<no answer>";
    EXPECT_EQ(answer->Topic, kSignedRespTo);
    EXPECT_EQ(answer->Payload->Type, "evt.tolv.alarm_service_report");
    auto value = answer->Payload->GetObjectValue();
    return value.ok() ? common::WriteJson(*value) : "<unreadable>";
  }

  std::unique_ptr<testing::BusPeer> core_;
  std::thread serving_;
  // Written by the serving thread, and read by tests only after serving_ has been joined.
  std::vector<std::string> components_;
};

TEST_F(AlarmServiceE2ETest, CoreAnsweringThenPartlyFailing) {
  Serve({});
  EXPECT_EQ(Summary(),
            std::string(R"({"alarm_service":{"fireAlarm":{"enabled":true,"delay":30}},)") +
                R"("devices":)" + kDevicesSummary + R"(,"rooms":)" + kRoomsSummary +
                R"(,"areas":)" + kAreasSummary + "}")
      << daemon_->Output();
  // Joining first makes components_ complete before it is read; the daemon asks in the order
  // device, room, service, area.
  serving_.join();
  EXPECT_EQ(components_, (std::vector<std::string>{"device", "room", "service", "area"}));

  // The answers of this second summary arrive on the program's response topic as well: the
  // first summary left it subscribed.
  Serve({"service"});
  // With service unanswered, only fireAlarm becomes null and the other three parts stay complete.
  EXPECT_EQ(Summary(), std::string(R"({"alarm_service":{"fireAlarm":null},)") + R"("devices":)" +
                           kDevicesSummary + R"(,"rooms":)" + kRoomsSummary + R"(,"areas":)" +
                           kAreasSummary + "}")
      << daemon_->Output();
  EXPECT_NE(daemon_->Output().find("cmd.tolv.get_alarm_service can't fetch services component"),
            std::string::npos);
}

// Slow: four waits of five seconds.
TEST_F(AlarmServiceE2ETest, SilentCoreGivesNullsAfterTwentySeconds) {
  // Serve is never called, so nothing answers; the summary still arrives, with every part null.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Summary(40s),
            R"({"alarm_service":{"fireAlarm":null},"devices":null,"rooms":null,"areas":null})");
  // 19 s rather than 20 s leaves a margin on the four waits of about five seconds each.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19s);
  const std::string output = daemon_->Output();
  // Every one of the four components logs its own fetch failure.
  for (const char* text : {"cmd.tolv.get_alarm_service can't fetch device component",
                           "cmd.tolv.get_alarm_service can't fetch room component",
                           "cmd.tolv.get_alarm_service can't fetch services component",
                           "cmd.tolv.get_alarm_service can't fetch areas component"}) {
    EXPECT_NE(output.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vlbodvar
