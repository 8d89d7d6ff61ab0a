/*
 * Tests how HardwareProbe reads the ICCID from a modem.json file and detects radios, given that
 * file's path and a radio directory ending in a slash. Each modem fixture is checked for the ICCID
 * it gives and for how often each modem log line appears. The radio tests build nodes of different
 * kinds in a temporary directory and check what HasRadio reports and logs.
 */
#include "system/hardware.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace vlbodvar::system {
namespace {

// Ends in a slash so a fixture's file name is appended directly, and starts from the source
// directory so the fixtures are found from any working directory.
const std::string kModemFixtures = testing::SourceDir() + "/tests/system/fixtures/modem/";

// The two counts say how many lines of each message the probe must log for the fixture: zero, or
// one when the file is missing or its content is rejected.
struct ModemCase {
  const char* name;
  const char* file;
  const char* iccid;
  size_t not_found_lines;
  size_t wrong_content_lines;
};

class ModemFileTest : public ::testing::TestWithParam<ModemCase> {};

TEST_P(ModemFileTest, ReadsTheIccidOrLeavesItEmpty) {
  const auto& c = GetParam();
  testing::LogCapture logs;
  HardwareProbe probe({kModemFixtures + c.file, "/nonexistent/"});

  const model::Hardware hardware = probe.GetHardware();

  EXPECT_EQ(hardware.MobileNet.Iccid, c.iccid);
  // The operator stays empty for every fixture, the valid one included.
  EXPECT_EQ(hardware.MobileNet.Operator, "");
  EXPECT_EQ(logs.WithMessage("modem.json is not found.").size(), c.not_found_lines);
  EXPECT_EQ(logs.WithMessage("modem.json can't be parsed.Wrong content").size(),
            c.wrong_content_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ModemFileTest,
    ::testing::Values(ModemCase{"Valid", "valid.json", "89460000000000000001", 0, 0},
                      ModemCase{"IccidIsANumber", "iccid_number.json", "", 0, 1},
                      ModemCase{"NoIccid", "no_iccid.json", "", 0, 0},
                      ModemCase{"KeyInOtherCase", "lower_case_key.json", "8946000000000000000x", 0,
                                0},
                      ModemCase{"NotJson", "not_json.json", "", 0, 1},
                      ModemCase{"Array", "array.json", "", 0, 1},
                      ModemCase{"Missing", "absent.json", "", 1, 0}),
    [](const auto& p) { return std::string(p.param.name); });

// A directory is no radio, while a regular file or a character device is one; an absent node is
// false and writes no log line.
TEST(HasRadio, IsTrueOnlyForAnExistingNodeThatIsNotADirectory) {
  testing::TempDir dir;
  const std::string radios = (dir.path() / "veltro").string() + "/";
  std::filesystem::create_directories(dir.path() / "veltro" / "Zigbee");
  std::ofstream(dir.path() / "veltro" / "EnOcean");
  // A character device like the real radio nodes (the null device's numbers).
  ASSERT_EQ(mknod((radios + "ZWave").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  testing::LogCapture logs;
  HardwareProbe probe({"/nonexistent/modem.json", radios});

  EXPECT_FALSE(probe.HasRadio("Zigbee"));
  EXPECT_TRUE(probe.HasRadio("EnOcean"));
  EXPECT_TRUE(probe.HasRadio("ZWave"));
  EXPECT_FALSE(probe.HasRadio("Thread"));
  EXPECT_TRUE(logs.WithPrefix("HasRadio:").empty());
}

// The radio directory is a regular file, so the lookup fails for a reason other than absence, and
// that failure is logged once at error level with a non-empty error field.
TEST(HasRadio, LogsAFailureOtherThanAMissingNode) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "not-a-directory");
  testing::LogCapture logs;
  const std::string radios = (dir.path() / "not-a-directory").string() + "/";
  HardwareProbe probe({"/nonexistent/modem.json", radios});

  EXPECT_FALSE(probe.HasRadio("Zigbee"));

  const auto lines = logs.WithMessage("HasRadio: Error on os.Stat() name=" + radios + "Zigbee");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_NE(lines[0].value("error", ""), "");
}

}  // namespace
}  // namespace vlbodvar::system
