/*
 * Tests the system reporter, which assembles the activity and full-information reports from host
 * figures, eMMC wear read through commands, the modem hardware file and the WAN connection
 * builder. Commands are answered by a fake executor with fixture texts, and the builder sees no
 * installed packages, so the fake modem requester is never asked. The checks compare fields with
 * the running host or the fixtures; with every host path pointed at nothing, they check that each
 * missing figure is logged once and that both reports are still produced.
 */
#include "system/system_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "common/files.h"
#include "support/fake_executor.h"
#include "support/fake_modem_requester.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace vlbodvar::system {
namespace {

const std::string kReportFixtures = testing::SourceDir() + "/tests/system/fixtures/";

// Reads a fixture from the source tree's tests/system/fixtures directory.
std::string Fixture(const std::string& name) {
  return common::ReadFile(kReportFixtures + name).value();
}

// The reporter with fixture answers for the eMMC reads and the modem file, no modem app.
class SystemReportTest : public ::testing::Test {
 protected:
  // Default paths read the running host, as the host-based checks below expect; the subclass
  // points them all at missing directories.
  explicit SystemReportTest(OsStatsPaths paths = {}) : os_(std::move(paths)) {}

  // Queues the answer for the lifetime-writes read, run through /bin/cat, and for the ext_csd
  // register read, run through sudo.
  void AnswerEmmc(const std::string& writes, const std::string& ext_csd) {
    executor_.Expect("/bin/cat", Fixture("emmc/" + writes));
    executor_.Expect("sudo", Fixture("emmc/" + ext_csd));
  }

  testing::FakeExecutor executor_;
  testing::FakeModemRequester requester_;
  clients::RedLynxClient red_lynx_{requester_};
  clients::MikrotikClient mikrotik_{requester_};
  OsStats os_;
  EmmcWearReader emmc_{executor_};
  // The modem file fixture supplies the ICCID; the second path does not exist.
  HardwareProbe hardware_{{kReportFixtures + "modem/valid.json", "/nonexistent/"}};
  WanConnectionBuilder wan_{[] { return std::vector<std::string>{}; }, red_lynx_, mikrotik_,
                            "127.0.0.1"};
  SystemReporter reporter_{os_, emmc_, hardware_, wan_};
};

TEST_F(SystemReportTest, ActivityIsFilledFromTheHostAndTheFixtures) {
  AnswerEmmc("lifetime_123456", "ext_csd_1024_digits");
  // Only warnings and above are captured, so the empty check means a complete fixture logs no
  // warning.
  testing::LogCapture logs(log::Level::kWarning);

  const common::Json activity = reporter_.GetSystemActivity();

  EXPECT_TRUE(logs.Lines().empty()) << common::WriteJson(logs.Lines());
  EXPECT_TRUE(activity["cpu"]["load1"].is_number_float());
  EXPECT_EQ(activity["hdd"]["path"], "/");
  EXPECT_GT(activity["mem"]["total"].get<uint64_t>(), 0u);
  EXPECT_TRUE(activity["net"]["connStats"].is_null());
  EXPECT_EQ(activity["emmc"]["lifeTimeWriteKilobytes"], 123456);
  EXPECT_EQ(activity["emmc"]["preEolInfo"], "0x1");
  EXPECT_EQ(activity["emmc"]["lifeTimeEstimateTypeA"], "0xa");
  EXPECT_EQ(activity["emmc"]["lifeTimeEstimateTypeB"], "0x2");
}

TEST_F(SystemReportTest, AShortRegisterEmptiesOnlyTheEstimates) {
  // A 200-digit register is too short for the estimate fields, so only those three become empty
  // while the write count still comes from its own read.
  AnswerEmmc("lifetime_123456", "ext_csd_200_digits");
  testing::LogCapture logs;

  const common::Json activity = reporter_.GetSystemActivity();

  EXPECT_EQ(activity["emmc"]["lifeTimeWriteKilobytes"], 123456);
  EXPECT_EQ(activity["emmc"]["preEolInfo"], "");
  EXPECT_EQ(activity["emmc"]["lifeTimeEstimateTypeA"], "");
  EXPECT_EQ(activity["emmc"]["lifeTimeEstimateTypeB"], "");
  EXPECT_EQ(logs.WithPrefix("Failed to obtain emmc lifetime estimate value. Err :").size(), 1u);
  EXPECT_EQ(logs.WithPrefix("Failed to obtain emmc information. Err :").size(), 1u);
  EXPECT_FALSE(activity["mem"].is_null());
  EXPECT_FALSE(activity["cpu"].is_null());
}

TEST_F(SystemReportTest, FullInfoIsFilledFromTheHostAndTheModemFile) {
  const common::Json info = reporter_.GetFullSystemInfo();

  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name);
  EXPECT_EQ(info["osInfo"]["host"]["hostname"], name);
  // Compared with the live host, so the test holds on any machine.
  EXPECT_EQ(info["osInfo"]["cpu"].size(), static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(info["hardware"]["mobileNet"]["iccid"], "89460000000000000001");
  EXPECT_EQ(info["hardware"]["mobileNet"]["operator"], "");
  ASSERT_EQ(info["osInfo"]["wanConnections"].size(), 1u);
  const auto& wan = info["osInfo"]["wanConnections"][0];
  EXPECT_EQ(wan["interfaceIp"], "127.0.0.1");
  EXPECT_EQ(wan["interfaceName"], "lo");
  EXPECT_EQ(wan["iccid"], "89460000000000000001");
  EXPECT_TRUE(requester_.Exchanges().empty());
}

class SystemReportWithoutProcTest : public SystemReportTest {
 protected:
  SystemReportWithoutProcTest()
      : SystemReportTest(
            {"/nonexistent/proc", "/nonexistent/sys", "/nonexistent/etc", "/nonexistent/run"}) {}
};

TEST_F(SystemReportWithoutProcTest, MissingFiguresAreLoggedAndTheReportsStillBuilt) {
  // Every command fails, so each eMMC read fails too.
  executor_.SetResponder([](const auto&) {
    return command::Output{"cat: No such file or directory\n", common::Error("exit status 1")};
  });
  testing::LogCapture logs;

  const common::Json activity = reporter_.GetSystemActivity();
  const common::Json info = reporter_.GetFullSystemInfo();

  EXPECT_TRUE(activity["cpu"].is_null());
  EXPECT_EQ(activity["mem"]["total"], 0u);
  EXPECT_EQ(activity["emmc"]["lifeTimeWriteKilobytes"], 0);
  for (const char* prefix :
       {"System load error ", "Failed to obtain virtMem value. Err :",
        "Failed to obtain swapMem value. Err :", "Failed to obtain emmc value. Err :",
        "Failed to obtain emmc lifetime estimate value. Err :",
        "Failed to obtain emmc information. Err :", "Os info error "}) {
    EXPECT_EQ(logs.WithPrefix(prefix).size(), 1u) << prefix;
  }
  // Without the host files the host and CPU sections stay null, yet the single WAN entry is still
  // built.
  EXPECT_TRUE(info["osInfo"]["host"].is_null());
  EXPECT_TRUE(info["osInfo"]["cpu"].is_null());
  EXPECT_EQ(info["osInfo"]["wanConnections"].size(), 1u);
}

}  // namespace
}  // namespace vlbodvar::system
