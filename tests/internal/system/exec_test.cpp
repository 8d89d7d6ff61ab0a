/*
 * Tests Exec, Run, ExecThroughFile and RunToFile over PackageTools, with either a scripted
 * FakeExecutor or a ProcessExecutor that starts /bin/sh. Exec trims the output, and on failure it
 * returns an error whose message is the trimmed output, a colon and the cause, with the cause
 * kept. Run passes the output to a writer untouched and returns only the error. ExecThroughFile
 * gathers the output through a file and gives it back as Exec does, and RunToFile writes into a
 * descriptor that the caller opened.
 */
#include "internal/system/exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <vector>

#include <sstream>

#include "command/deadlines.h"
#include "support/fake_executor.h"
#include "support/temp_dir.h"

namespace vlbodvar::internal::system {
namespace {

using testing::FakeExecutor;

TEST(ExecTest, OutputIsTrimmedAndFailuresCarryIt) {
  FakeExecutor runner;
  packages::PackageTools tools(runner);
  // Scripted answers are given out in the order they were set, one per call.
  runner.Expect("tool", "  ok\n");
  runner.Expect("tool", "\tbroken\n", common::Error("exit status 3"));
  runner.Expect("tool", "", common::Error("exit status 4"));

  command::Output ok = Exec(tools, "tool", {"a", "b c"});
  EXPECT_EQ(ok.output, "ok");
  EXPECT_FALSE(ok.error);

  command::Output failed = Exec(tools, "tool", {});
  EXPECT_EQ(failed.output, "broken");
  EXPECT_EQ(failed.error.Message(), "broken: exit status 3");
  EXPECT_EQ(failed.error.Cause().Message(), "exit status 3");

  // With empty output the message starts with the colon.
  EXPECT_EQ(Exec(tools, "tool", {}).error.Message(), ": exit status 4");
  // Arguments are passed as given, so "b c" stays a single argument.
  EXPECT_EQ(runner.Calls().front(), (FakeExecutor::Call{"tool", "a", "b c"}));
}

TEST(RunTest, OutputGoesToTheWriterUntouched) {
  FakeExecutor runner;
  packages::PackageTools tools(runner);
  runner.Expect("tool", "  line\n", common::Error("exit status 1"));
  std::ostringstream out;
  EXPECT_EQ(system::Run(tools, out, "tool", {"x"}).Message(), "exit status 1");
  EXPECT_EQ(out.str(), "  line\n");
}

// A program that may outlive the daemon writes into a file, never a pipe; what it wrote comes
// back as Exec gives it, trimmed and carried by a failure.
TEST(ExecThroughFileTest, OutputComesBackFromAFileAsExecGivesIt) {
  command::ProcessExecutor executor;
  packages::PackageTools tools(executor);
  command::Output ok = ExecThroughFile(
      tools, "/bin/sh", {"-c", "echo '  out'; [ -f /dev/stdout ] && echo a-file >&2"});
  EXPECT_EQ(ok.output, "out\na-file");
  EXPECT_FALSE(ok.error) << ok.error.Message();

  command::Output failed = ExecThroughFile(tools, "/bin/sh", {"-c", "echo broken >&2; exit 3"});
  EXPECT_EQ(failed.output, "broken");
  EXPECT_EQ(failed.error.Message(), "broken: exit status 3");
  EXPECT_EQ(failed.error.Cause().Message(), "exit status 3");
}

// Runners that start no process: the scripted output goes through the file, and a run that a
// stop may end gets the usual allowance.
TEST(ExecThroughFileTest, FakeRunnersAnswerThroughTheFileToo) {
  FakeExecutor runner;
  packages::PackageTools tools(runner);
  runner.Expect("tool", " said\n", common::Error("exit status 1"));
  runner.Expect("tool", "fine\n");
  // Through the file, the scripted output is trimmed and prefixed to the failure as Exec does.
  EXPECT_EQ(ExecThroughFile(tools, "tool", {"a"}).error.Message(), "said: exit status 1");
  std::stop_source stop;
  command::Output ok = ExecThroughFile(tools, "tool", {}, stop.get_token());
  EXPECT_EQ(ok.output, "fine");
  // The first call had no stop token and got no allowance; the call with a stop token got
  // command::StopAllowance().
  EXPECT_EQ(runner.StopAllowances(),
            (std::vector<std::optional<common::Duration>>{std::nullopt, command::StopAllowance()}));
}

TEST(RunToFileTest, OutputIsWrittenIntoTheFile) {
  testing::TempDir dir;
  // The test owns this descriptor and closes it after both runners have written into it.
  const int fd = open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  command::ProcessExecutor executor;
  packages::PackageTools process_tools(executor);
  // The shell's stdout and stderr both go into the descriptor, and the exit code comes back as the
  // error.
  EXPECT_EQ(
      RunToFile(process_tools, fd, "/bin/sh", {"-c", "echo one; echo two >&2; exit 2"}).Message(),
      "exit status 2");
  FakeExecutor runner;
  packages::PackageTools fake_tools(runner);
  runner.Expect("tool", "three\n");
  // The fake runner writes its scripted output into the same descriptor, after the shell's lines.
  EXPECT_FALSE(RunToFile(fake_tools, fd, "tool", {}));
  close(fd);
  EXPECT_EQ(dir.Read("log"), "one\ntwo\nthree\n");
}

}  // namespace
}  // namespace vlbodvar::internal::system
