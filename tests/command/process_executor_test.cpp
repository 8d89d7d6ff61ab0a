#include "command/executor.h"

#include <gtest/gtest.h>

#include <csignal>

namespace vlbodvar::command {
namespace {

TEST(ProcessExecutor, CollectsBothStreamsAndReportsFailures) {
  ProcessExecutor executor;
  Output out = executor.Run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(out.output, "out\nerr\n");
  EXPECT_EQ(out.error.Message(), "exit status 3");

  out = executor.Run("printf", {"%s|", "a b", "$(x)", ";", "-n"});  // one argument each
  EXPECT_EQ(out.output, "a b|$(x)|;|-n|");
  EXPECT_FALSE(out.error);

  out = executor.Run("no-such-program-here", {});
  EXPECT_EQ(out.error.Message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  out = executor.Run("/no/such/program", {});
  EXPECT_EQ(out.error.Message(), "fork/exec /no/such/program: No such file or directory");

  out = executor.Run("/bin/sh", {"-c", "kill -KILL $$"});
  EXPECT_EQ(out.error.Message(), "signal: Killed");
}

TEST(ProcessExecutor, ChildrenDoNotInheritBlockedStopSignals) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  ProcessExecutor executor;
  const Output out = executor.Run("/bin/sh", {"-c", "kill -TERM $$; sleep 5; echo survived"});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(out.error.Message(), "signal: Terminated");
}

}  // namespace
}  // namespace vlbodvar::command
