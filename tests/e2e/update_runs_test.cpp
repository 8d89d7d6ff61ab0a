// Update runs of the daemon in the private hub: an unattended run of the daily update check from
// the cloud's manifest to the package tools and the reports, a stop while that check waits for
// the cloud, and a signed install downloaded from a real HTTPS server.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "daemon_fixture.h"
#include "local_hour.h"
#include "programs.h"
#include "support/https_test_server.h"

namespace vlbodvar {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::DaemonTest;

// The maker's packages on the hub before the run.
constexpr const char* kRunsStatus =
    "Package: tolvan\nStatus: install ok installed\nVersion: 1.0.0\n"
    "Maintainer: Veltro <dev@veltro.io>\nArchitecture: armhf\nDescription: hub app\n\n"
    "Package: oldapp\nStatus: install ok installed\nVersion: 0.1\n"
    "Maintainer: Veltro <dev@veltro.io>\nArchitecture: armhf\nDescription: retired app\n\n";
// Under the shipped strategy ("recommended"): tolvan is updated, newapp installed, oldapp
// removed; skipped is newer only for the "latest" strategy.
constexpr const char* kRunsManifest = R"({"packages":[
  {"name":"tolvan","updates":{"critical":"1.0.0","recommended":"1.1.0"}},
  {"name":"skipped","updates":{"latest":"9.0"},"directive":"install"},
  {"name":"newapp","updates":{"recommended":"2.0"},"directive":"install"},
  {"name":"oldapp","directive":"uninstall"}]})";
// The update check planned at 03:00 local time; with the local hour now 04 it is due at start.
constexpr const char* kUpdateDueNow =
    R"("updater": {"static_update_time": "3h0m0s", "static_notify_time": "3h0m0s"})";

std::string ReadFileAt(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kNever = "0001-01-01T00:00:00Z";

class UpdateRunTest : public DaemonTest {
 protected:
  void StartRegistry(const std::string& mode, const std::string& manifest = kRunsManifest) {
    work_.Write("manifest.json", manifest);
    registry_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::RegistrySimProgram(), "--broker", broker_.uri(),
                                 "--manifest", work_ / "manifest.json", "--mode", mode},
        work_.path().string(), output_ / "registry-sim.log");
    ASSERT_TRUE(registry_->WaitForOutput("registry-sim: serving", 30s)) << registry_->Output();
  }
  void StartDaemonAtFourInTheMorning(const std::string& settings) {
    testing::LocalHourNow four_in_the_morning(4);
    StartDaemon(settings);
  }
  // The package tools the daemon ran through sudo, without sudo's own part.
  std::vector<std::vector<std::string>> PackageCommands() const {
    std::vector<std::vector<std::string>> commands;
    for (const auto& call : hub_.Calls()) {
      if (call.size() < 3 || call[0].substr(call[0].rfind('/') + 1) != "sudo") continue;
      if (call[2] != "/usr/bin/apt-get" && call[2] != "/usr/share/veltro/vlbodvar/vl-apt-get" &&
          call[2] != "/usr/share/veltro/vlbodvar/vl-dpkg") {
        continue;
      }
      commands.emplace_back(call.begin() + 1, call.end());
    }
    return commands;
  }
  // The next update or version report on the daemon's event topic: its type, and for an update
  // report its value.
  std::pair<std::string, common::Json> NextReport() {
    auto report = peer_->Await(
        [](const bus::Message& m) {
          return m.Topic == testing::kEventTopic && m.Payload &&
                 (m.Payload->Type == "evt.gateway.software_update_report" ||
                  m.Payload->Type == "evt.app.version_report");
        },
        60s);
    if (!report) return {"<none>", {}};
    auto value = report->Payload->GetObjectValue();
    return {report->Payload->Type, value.ok() ? *value : common::Json()};
  }

  std::unique_ptr<ChildProcess> registry_;
};

TEST_F(UpdateRunTest, AnUnattendedRunGoesFromTheManifestToTheToolsAndBothReports) {
  hub_.WriteFile("/var/lib/dpkg/status", kRunsStatus);
  StartRegistry("manifest");
  StartDaemonAtFourInTheMorning(kUpdateDueNow);

  const auto planned = NextReport();
  ASSERT_EQ(planned.first, "evt.gateway.software_update_report") << daemon_->Output();
  EXPECT_EQ(planned.second, (common::Json{{"Stage", "planned"},
                                          {"PlannedCnt", 3},
                                          {"SuccessCnt", 0},
                                          {"FailedCnt", 0},
                                          {"Errors", ""}}));
  const auto executed = NextReport();
  ASSERT_EQ(executed.first, "evt.gateway.software_update_report") << daemon_->Output();
  EXPECT_EQ(executed.second, (common::Json{{"Stage", "executed"},
                                           {"PlannedCnt", 0},
                                           {"SuccessCnt", 3},
                                           {"FailedCnt", 0},
                                           {"Errors", ""}}));
  EXPECT_EQ(NextReport().first, "evt.app.version_report");

  EXPECT_EQ(PackageCommands(),
            (std::vector<std::vector<std::string>>{
                {"-n", "/usr/bin/apt-get", "update"},
                {"-n", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "tolvan=1.1.0"},
                {"-n", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "newapp=2.0"},
                {"-n", "/usr/share/veltro/vlbodvar/vl-dpkg", "-P", "oldapp"}}))
      << daemon_->Output();
  // The run is recorded: what it installed, and the day's run as done (saved right after the
  // reports).
  common::Json stored;
  for (int i = 0; i < 100; ++i) {
    auto parsed = common::ParseJson(work_.Read("updater.json"));
    if (parsed && parsed->value("last_update_date", "") != kNever) {
      stored = *parsed;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(stored.is_object()) << work_.Read("updater.json");
  EXPECT_EQ(stored["installed_apps"],
            (common::Json{{"newapp", common::Json::object()}, {"tolvan", common::Json::object()}}));
}

// Both checks are due at start; the registry simulator takes every manifest request and never
// answers.
TEST_F(UpdateRunTest, SigtermWhileTheDueChecksWaitForTheCloudStopsCleanlyAtOnce) {
  hub_.WriteFile("/var/lib/dpkg/status", kRunsStatus);
  StartRegistry("silent");
  StartDaemonAtFourInTheMorning(std::string(kUpdateDueNow) +
                                R"(, "registry": {"refresh_timeout": "5m0s"})");
  ASSERT_TRUE(daemon_->WaitForOutput("updater: executing update scheduled at", 30s))
      << daemon_->Output();
  ASSERT_TRUE(registry_->WaitForOutput("registry-sim: staying silent", 30s)) << registry_->Output();

  const auto signalled = std::chrono::steady_clock::now();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(60s), 0) << daemon_->Output();
  // Well within the task manager's 10 s stop bound, which ends the process otherwise.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s) << daemon_->Output();
  const std::string output = daemon_->Output();
  EXPECT_NE(output.find("registry: stopped while waiting for the manifest"), std::string::npos)
      << output;
  EXPECT_NE(output.find("application: the application is stopped"), std::string::npos) << output;
  EXPECT_EQ(output.find("tasks are still running"), std::string::npos) << output;
}

// The package storage is a local HTTPS server. With its CA in the hub's trust store, the manifest's
// path becomes its address, the package and its signature are downloaded and handed to the
// signed install, and the downloads are gone afterwards; with a trust store that does not know
// it, the change fails as a download error and nothing is installed. One daemon per case.
struct SignedCase {
  const char* label;
  bool trusted;
  int succeeded, failed;
  const char* error_prefix;
};

class SignedInstallTest : public UpdateRunTest, public ::testing::WithParamInterface<SignedCase> {};

TEST_P(SignedInstallTest, InstallsComeOnlyFromATrustedPackageStorage) {
  const SignedCase& c = GetParam();
  testing::TempDir storage;
  storage.Write("pool/newapp_2.0_armhf.deb", "package bytes");
  storage.Write("pool/newapp_2.0_armhf.deb.sig", "signature bytes");
  testing::HttpsTestServer server(storage / "");
  const auto control = hub_.path() / "control";
  // The signed install keeps what it was given, and says which files those were.
  hub_.SetResponse("vl-installsigned",
                   "cat \"$1\" > /var/lib/vlb-sandbox/got.deb; "
                   "cat \"$2\" > /var/lib/vlb-sandbox/got.sig; "
                   "echo \"$1 $2\" > /var/lib/vlb-sandbox/got.paths");
  hub_.WriteFile("/var/lib/dpkg/status", "");
  hub_.WriteFile("/etc/ssl/certs/ca-certificates.crt",
                 ReadFileAt(c.trusted ? server.CaFile() : server.OtherCaFile()));
  StartRegistry("manifest", R"({"packages":[{"name":"newapp","directive":"install",
      "updates":{"latest":"2.0","latest_path":"/pool/newapp_2.0_armhf.deb"}}]})");
  StartDaemon(R"("package_storage_url": ")" + server.Base() + R"(/")");

  bus::ZentMessage request =
      bus::NewMessage("cmd.gateway.software_update", "vlbodvar", "null", bus::ZentValue());
  request.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:updater-test/ad:1";
  const std::string uid = peer_->Send(testing::kCommandTopic, request);
  common::Json executed;
  for (int i = 0; i < 2; ++i) {
    auto answer = Answer(uid, 60s);
    ASSERT_TRUE(answer && answer->Payload) << daemon_->Output();
    auto value = answer->Payload->GetObjectValue();
    if (value.ok()) executed = *value;
  }
  EXPECT_EQ(executed.value("Stage", ""), "executed") << executed.dump();
  EXPECT_EQ(executed.value("SuccessCnt", -1), c.succeeded) << executed.dump();
  EXPECT_EQ(executed.value("FailedCnt", -1), c.failed) << executed.dump();
  const std::string errors = executed.value("Errors", "");
  EXPECT_EQ(errors.rfind(c.error_prefix, 0), 0u) << errors;

  const std::string paths = ReadFileAt(control / "got.paths");
  if (!c.trusted) {
    EXPECT_EQ(paths, "") << "nothing may be installed from an untrusted server";
    return;
  }
  EXPECT_EQ(ReadFileAt(control / "got.deb"), "package bytes");
  EXPECT_EQ(ReadFileAt(control / "got.sig"), "signature bytes");
  // Temporary files named after the package, both removed once the install returned.
  const size_t space = paths.find(' ');
  const std::string package = paths.substr(0, space);
  const std::string signature = paths.substr(space + 1, paths.find('\n') - space - 1);
  EXPECT_EQ(package.rfind("/tmp/newapp", 0), 0u) << paths;
  EXPECT_TRUE(package.ends_with(".deb")) << paths;
  EXPECT_EQ(signature.rfind("/tmp/newapp", 0), 0u) << paths;
  EXPECT_TRUE(signature.ends_with(".deb.sig")) << paths;
  for (const std::string& file : {package, signature}) {
    EXPECT_FALSE(hub_.WrittenInside(file)) << file;
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PackageStorage, SignedInstallTest,
    ::testing::Values(SignedCase{"Trusted", true, 1, 0, ""},
                      SignedCase{"UnknownToTheHub", false, 0, 1,
                                 "failed to download 'newapp' package file: do: "}),
    [](const ::testing::TestParamInfo<SignedCase>& param_info) { return param_info.param.label; });

}  // namespace
}  // namespace vlbodvar
