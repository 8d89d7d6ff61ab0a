/*
 * Tests EmmcWearReader in two ways. Fixture files are read through the real programs to check the
 * lifetime write kilobytes and the three ext_csd estimates, which figures stay empty on bad input,
 * and how many errors are logged. A fake executor checks the exact commands the reader runs and
 * that a failed run's output is ignored. The two readings are independent: a bad register leaves
 * the write figure intact, and a bad write file leaves the estimates intact.
 */
#include "system/emmc_wear.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/executor.h"
#include "support/fake_executor.h"
#include "support/log_capture.h"
#include "support/test_paths.h"

namespace vlbodvar::system {
namespace {

const std::string kEmmcFixtures = testing::SourceDir() + "/tests/system/fixtures/emmc/";

// Runs the real programs, with "sudo" dropped (the tests run as the user that owns the
// fixtures), and records every argument list.
class SudoFreeExecutor final : public command::Executor {
 public:
  // Each call is recorded with its program first. For "sudo", the first argument becomes the
  // program and the rest its arguments, so {"sudo", "/bin/cat", path} runs /bin/cat path directly.
  std::unique_ptr<command::Command> ExecuteWithin(
      common::Duration deadline, const std::string& name,
      const std::vector<std::string>& arguments) override {
    std::vector<std::string> call{name};
    call.insert(call.end(), arguments.begin(), arguments.end());
    calls.push_back(call);
    if (name == "sudo") {
      std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
      return real_.ExecuteWithin(deadline, arguments.front(), rest);
    }
    return real_.ExecuteWithin(deadline, name, arguments);
  }
  common::Error StartDetached(const std::string& name, const std::vector<std::string>& arguments,
                              const std::string& log_path) override {
    return real_.StartDetached(name, arguments, log_path);
  }
  std::vector<std::vector<std::string>> calls;

 private:
  command::ProcessExecutor real_;
};

// writes_errors and estimate_errors are the expected numbers of logged failures. A nonzero
// estimate_errors also means estimate_error must be set.
struct EmmcCase {
  const char* name;
  const char* lifetime_file;
  const char* ext_csd_file;
  int64_t kilobytes;
  const char* pre_eol;
  const char* type_a;
  const char* type_b;
  size_t writes_errors;
  size_t estimate_errors;
};

class EmmcWearTest : public ::testing::TestWithParam<EmmcCase> {};

TEST_P(EmmcWearTest, ReadsTheFiguresOrLeavesThemEmpty) {
  const auto& c = GetParam();
  // The capture is created before the reader runs, so every line Read logs is counted.
  testing::LogCapture logs;
  SudoFreeExecutor executor;
  // The fixture paths replace the sysfs and debugfs paths the reader reads by default (shown in
  // the command test below).
  EmmcWearReader reader(executor,
                        {kEmmcFixtures + c.lifetime_file, kEmmcFixtures + c.ext_csd_file});

  const EmmcReading reading = reader.Read();

  EXPECT_EQ(reading.info.LifeTimeWriteKilobytes, c.kilobytes);
  EXPECT_EQ(reading.info.PreEOLInfo, c.pre_eol);
  EXPECT_EQ(reading.info.LifeTimeEstimateTypeA, c.type_a);
  EXPECT_EQ(reading.info.LifeTimeEstimateTypeB, c.type_b);
  EXPECT_EQ(reading.estimate_error.IsNil(), c.estimate_errors == 0);
  EXPECT_EQ(logs.WithPrefix("Failed to obtain emmc value. Err :").size(), c.writes_errors);
  EXPECT_EQ(logs.WithPrefix("Failed to obtain emmc lifetime estimate value. Err :").size(),
            c.estimate_errors);
}

// Letters, EmptyFile and Overflow give 0 and one logged failure, while Negative is accepted as -7.
// A short, odd-length or non-hex register leaves all three estimates empty, with exactly one
// estimate failure and an untouched write figure. MissingFiles fails both.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, EmmcWearTest,
    ::testing::Values(
        EmmcCase{"Plain", "lifetime_123456", "ext_csd_1024_digits", 123456, "0x1", "0xa", "0x2", 0,
                 0},
        EmmcCase{"Letters", "lifetime_abc", "ext_csd_1024_digits", 0, "0x1", "0xa", "0x2", 1, 0},
        EmmcCase{"BlanksInside", "lifetime_spaced", "ext_csd_1024_digits", 123456, "0x1", "0xa",
                 "0x2", 0, 0},
        EmmcCase{"EmptyFile", "lifetime_empty", "ext_csd_1024_digits", 0, "0x1", "0xa", "0x2", 1,
                 0},
        EmmcCase{"Negative", "lifetime_negative", "ext_csd_1024_digits", -7, "0x1", "0xa", "0x2", 0,
                 0},
        EmmcCase{"Overflow", "lifetime_overflow", "ext_csd_1024_digits", 0, "0x1", "0xa", "0x2", 1,
                 0},
        EmmcCase{"MissingFiles", "absent", "absent", 0, "", "", "", 1, 1},
        EmmcCase{"ShortRegister", "lifetime_123456", "ext_csd_200_digits", 123456, "", "", "", 0,
                 1},
        EmmcCase{"UpperCaseWithBlanks", "lifetime_123456", "ext_csd_upper_padded", 123456, "0x3",
                 "0xb", "0x0", 0, 0},
        EmmcCase{"OddDigits", "lifetime_123456", "ext_csd_odd_digits", 123456, "", "", "", 0, 1},
        EmmcCase{"NotHex", "lifetime_123456", "ext_csd_not_hex", 123456, "", "", "", 0, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// The write figure is read with plain cat and the register through sudo, in that order.
TEST(EmmcWearCommands, ReadsLifetimeWritesWithCatAndTheRegisterThroughSudo) {
  testing::FakeExecutor executor;
  EmmcWearReader reader(executor);
  reader.Read();
  const std::vector<testing::FakeExecutor::Call> expected{
      {"/bin/cat", "/sys/fs/ext4/mmcblk0p2/lifetime_write_kbytes"},
      {"sudo", "/bin/cat", "/sys/kernel/debug/mmc0/mmc0:0001/ext_csd"}};
  EXPECT_EQ(executor.Calls(), expected);
}

TEST(EmmcWearCommands, AFailedRunLeavesItsFiguresEmptyEvenWithOutput) {
  testing::LogCapture logs;
  testing::FakeExecutor executor;
  // A run that fails after printing (e.g. killed at its deadline) is not trusted.
  executor.Expect("/bin/cat", "123456\n", common::Error("exit status 1"));
  // The 1024 zero digits match the length of the valid register fixture, so only the error can
  // make the register reading fail.
  std::string dump(1024, '0');
  executor.Expect("sudo", dump, common::Error("/bin/cat: deadline of 2m0s passed"));
  EmmcWearReader reader(executor);

  const EmmcReading reading = reader.Read();

  EXPECT_EQ(reading.info.LifeTimeWriteKilobytes, 0);
  EXPECT_EQ(reading.info.PreEOLInfo, "");
  // The register error is kept unchanged in estimate_error.
  EXPECT_EQ(reading.estimate_error.Message(), "/bin/cat: deadline of 2m0s passed");
  // The log line is the fixed text followed directly by the error, with no space after the colon.
  EXPECT_EQ(logs.WithMessage("Failed to obtain emmc value. Err :exit status 1").size(), 1u);
}

}  // namespace
}  // namespace vlbodvar::system
