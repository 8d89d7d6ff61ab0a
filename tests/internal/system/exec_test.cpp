#include "internal/system/exec.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fake_executor.h"

namespace vlbodvar::internal::system {
namespace {

using testing::FakeExecutor;

TEST(ExecTest, OutputIsTrimmedAndFailuresCarryIt) {
  FakeExecutor runner;
  packages::PackageTools tools(runner);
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

  EXPECT_EQ(Exec(tools, "tool", {}).error.Message(), ": exit status 4");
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

}  // namespace
}  // namespace vlbodvar::internal::system
