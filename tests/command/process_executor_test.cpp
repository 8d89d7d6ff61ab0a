#include "command/executor.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stop_token>
#include <thread>

#include "command/deadlines.h"
#include "command/detached_reaper.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace vlbodvar::command {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::TempDir;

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

TEST(ProcessExecutor, StandardErrorDiscardsStandardOutput) {
  ProcessExecutor executor;
  // Much more on standard output than a pipe holds: a run that still read it would hang or
  // return it.
  Output out = executor
                   .ExecuteWithin(1min, "/bin/sh",
                                  {"-c",
                                   "head -c 1000000 /dev/zero; echo err >&2; echo out; "
                                   "echo more >&2; exit 4"})
                   ->StandardError();
  EXPECT_EQ(out.output, "err\nmore\n");
  EXPECT_EQ(out.error.Message(), "exit status 4");

  out = executor.Execute("/bin/sh", {"-c", "echo only-out"})->StandardError();
  EXPECT_EQ(out.output, "");
  EXPECT_FALSE(out.error);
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

TEST(ProcessExecutor, ChildrenSeeOnlyTheStandardDescriptors) {
  // Leaked on purpose the way a careless open would: no close-on-exec.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  ProcessExecutor executor;
  const Output out = executor.Run("/bin/sh", {"-c", "ls /proc/$$/fd"});
  close(leaked);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.output, "0\n1\n2\n");
}

// Whether the process still runs (a zombie has ended).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  if (!(stat >> pid_text >> name >> state)) return false;
  return state != "Z" && state != "X";
}

std::string WaitForFile(const TempDir& dir, const std::string& name) {
  for (int i = 0; i < 5000 && dir.Read(name).empty(); ++i) std::this_thread::sleep_for(1ms);
  return dir.Read(name);
}

TEST(ProcessExecutor, DeadlineEndsTheWholeProcessGroupAndKeepsEarlierOutput) {
  struct Case {
    const char* label;
    const char* script;     // %s: file that gets the grandchild's pid once all runs
    common::Duration past;  // how far the clock moves past the start
  };
  // The grace is 5 s: a child that ignores SIGTERM is ended with SIGKILL after it.
  const std::vector<Case> cases = {
      {"ends on SIGTERM", "echo before; sleep 60 & echo $! > %s; wait", 2min + 1s},
      {"ignores SIGTERM", "trap '' TERM; echo before; sleep 60 & echo $! > %s; wait; wait",
       2min + 6s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto clock = std::make_shared<FakeClock>();
    ProcessExecutor executor(clock);
    std::string script = c.script;
    script.replace(script.find("%s"), 2, dir / "grandchild");
    auto run = std::async(std::launch::async, [&] {
      return executor.RunWithin(2min, "/bin/sh", {"-c", script});
    });
    const std::string pid_text = WaitForFile(dir, "grandchild");
    ASSERT_FALSE(pid_text.empty());
    const pid_t grandchild = std::stoi(pid_text);
    EXPECT_TRUE(Running(grandchild));
    EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout) << "ended before its deadline";

    clock->Advance(c.past);
    const Output out = run.get();
    EXPECT_EQ(out.error.Message(), "\"/bin/sh\" did not finish within 2m0s");
    EXPECT_EQ(out.output, "before\n");
    for (int i = 0; i < 5000 && Running(grandchild); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(Running(grandchild));
  }
}

TEST(ProcessExecutor, AStopLetsARunFinishWithinItsAllowanceThenEndsIt) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  ProcessExecutor executor(clock);
  std::stop_source stop;
  stop.request_stop();
  // Ends on its own within the allowance (the fake clock never reaches it): it is let finish.
  const Output finished =
      executor.RunUntilStopped(stop.get_token(), 3s, "/bin/sh", {"-c", "sleep 0.2; echo done"});
  EXPECT_FALSE(finished.error) << finished.error.Message();
  EXPECT_EQ(finished.output, "done\n");

  // Still running when the allowance after the stop has passed: ended with its whole group,
  // long before its own deadline.
  std::stop_source later;
  const std::string script = "echo before; sleep 60 & echo $! > " + (dir / "grandchild") + "; wait";
  auto run = std::async(std::launch::async, [&] {
    return executor.RunUntilStopped(later.get_token(), 3s, "/bin/sh", {"-c", script});
  });
  const std::string pid_text = WaitForFile(dir, "grandchild");
  ASSERT_FALSE(pid_text.empty());
  later.request_stop();
  // Whether the run sees the stop before or after this step, 2 s are inside its allowance and
  // 6 s are past it.
  clock->Advance(2s);
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout) << "ended inside its allowance";
  clock->Advance(4s);
  const Output out = run.get();
  EXPECT_EQ(out.error.Message(), "\"/bin/sh\" was ended by a stop of the program");
  EXPECT_EQ(out.output, "before\n");
}

TEST(ProcessExecutor, StandardErrorKeepsItsLastPartAndCombinedOutputAll) {
  ProcessExecutor executor;
  // Far more than is kept, then the explanation.
  Output out = executor
                   .ExecuteWithin(1min, "/bin/sh",
                                  {"-c",
                                   "head -c 300000 /dev/zero | tr '\\0' x >&2; "
                                   "echo ' the end' >&2; exit 2"})
                   ->StandardError();
  EXPECT_EQ(out.error.Message(), "exit status 2");
  EXPECT_TRUE(out.cut);
  ASSERT_EQ(out.output.size(), kMaxStandardErrorKept);
  EXPECT_EQ(out.output.substr(out.output.size() - 9), " the end\n");
  EXPECT_EQ(out.output.find_first_not_of('x'), kMaxStandardErrorKept - 9);

  out = executor.Execute("/bin/sh", {"-c", "echo short >&2; exit 1"})->StandardError();
  EXPECT_EQ(out.output, "short\n");
  EXPECT_FALSE(out.cut);

  // The combined output is a program's answer: kept whole.
  out = executor.Run("/bin/sh", {"-c", "head -c 300000 /dev/zero"});
  EXPECT_EQ(out.output.size(), 300000u);
  EXPECT_FALSE(out.cut);
}

TEST(ProcessExecutor, AStopEndsAStandardErrorRunAfterItsAllowance) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  ProcessExecutor executor(clock);
  std::stop_source stop;
  const std::string script =
      "echo before >&2; echo out; sleep 60 & echo $! > " + (dir / "grandchild") + "; wait";
  auto run = std::async(std::launch::async, [&] {
    return executor.ExecuteWithin(2h, "/bin/sh", {"-c", script})
        ->StandardErrorUntilStopped(stop.get_token(), 3s);
  });
  ASSERT_FALSE(WaitForFile(dir, "grandchild").empty());
  stop.request_stop();
  // The allowance and the grace pass on the clock, however soon the run sees the stop.
  for (int i = 0; i < 500 && run.wait_for(20ms) == std::future_status::timeout; ++i) {
    clock->Advance(1s);
  }
  const Output out = run.get();
  EXPECT_EQ(out.error.Message(), "\"/bin/sh\" was ended by a stop of the program");
  EXPECT_EQ(out.output, "before\n");
}

TEST(ProcessExecutor, DeadlineErrorNamesTheProgramSudoRuns) {
  // "sudo" stands in for itself here: a script named like the tool sudo would start.
  TempDir dir;
  dir.Write("sudo", "#!/bin/sh\nexec sleep 60\n");
  chmod((dir / "sudo").c_str(), 0755);
  auto clock = std::make_shared<FakeClock>();
  ProcessExecutor executor(clock);
  auto run = std::async(std::launch::async, [&] {
    return executor.Run(dir / "sudo", {"-n", "/usr/bin/apt-get", "-qy", "install", "x"});
  });
  EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout);
  clock->Advance(59min);
  EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout) << "package runs get an hour";
  clock->Advance(1min);
  EXPECT_EQ(run.get().error.Message(), "\"/usr/bin/apt-get\" did not finish within 1h0m0s");
}

TEST(ProcessExecutor, DetachedRunWritesItsOutputToATruncatedLogFile) {
  TempDir dir;
  dir.Write("run.log", "an older and much longer run's output\n");
  ProcessExecutor executor;
  ASSERT_FALSE(executor.StartDetached(
      "/bin/sh", {"-c", "echo out; echo err >&2; ls /proc/$$/fd; echo done > " + (dir / "end")},
      dir / "run.log"));
  ASSERT_EQ(WaitForFile(dir, "end"), "done\n");
  EXPECT_EQ(dir.Read("run.log"), "out\nerr\n0\n1\n2\n");

  EXPECT_EQ(executor.StartDetached("/bin/true", {}, dir / "missing/run.log").Message(),
            "open " + (dir / "missing/run.log") + ": no such file or directory");
  EXPECT_EQ(executor.StartDetached("/no/such/program", {}, dir / "run.log").Message(),
            "fork/exec /no/such/program: No such file or directory");
}

// A file run: the program writes into the file itself, as it goes, through descriptors 1 and
// 2 (no pipe to this process), and the run reports its end as a piped run does.
TEST(ProcessExecutor, FileRunWritesIntoTheFileAsItGoesAndReportsTheEnd) {
  TempDir dir;
  const int fd = open((dir / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto clock = std::make_shared<FakeClock>();
  ProcessExecutor executor(clock);
  const std::string script =
      "echo first; [ -f /dev/stdout ] && echo a-file >&2; ls /proc/$$/fd; "
      "while [ ! -e " +
      (dir / "go") + " ]; do sleep 0.01; done; echo last";
  auto run = std::async(std::launch::async, [&] {
    return executor.Execute("/bin/sh", {"-c", script})->CombinedOutputToFile(fd, {}, {});
  });
  for (int i = 0; i < 5000 && dir.Read("out.log").find("2\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(dir.Read("out.log"), "first\na-file\n0\n1\n2\n") << "written while it runs";
  dir.Write("go", "");
  const Output out = run.get();
  EXPECT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(dir.Read("out.log"), "first\na-file\n0\n1\n2\nlast\n");
  close(fd);

  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(executor.Execute("/bin/sh", {"-c", "exit 5"})
                ->CombinedOutputToFile(null_fd, {}, {})
                .error.Message(),
            "exit status 5");
  // A stop lets it go on for the allowance, then ends it as a piped run is ended.
  std::stop_source stop;
  stop.request_stop();
  auto stopped = std::async(std::launch::async, [&] {
    return executor.Execute("/bin/sh", {"-c", "sleep 60"})
        ->CombinedOutputToFile(null_fd, stop.get_token(), 3s);
  });
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout) << "ended inside its allowance";
  clock->Advance(4s);
  EXPECT_EQ(stopped.get().error.Message(), "\"/bin/sh\" was ended by a stop of the program");
  close(null_fd);
}

int ThreadsOfThisProcess() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

// Detached runs are watched by one thread however many there are, and at most
// DetachedReaper::kMaxChildren at once; each is still reaped when it ends and ended at its
// deadline.
TEST(ProcessExecutor, DetachedRunsShareOneWatchAndAreBounded) {
  TempDir dir;
  auto clock = std::make_shared<FakeClock>();
  std::vector<pid_t> pids;
  {
    ProcessExecutor executor(clock);
    // One that ends at once, then as many long ones as may run. The count is taken once the
    // first has started the watch (and a sanitizer its own helper thread).
    ASSERT_FALSE(executor.StartDetached("/bin/sh", {"-c", "echo $$ > " + (dir / "quick.pid")},
                                        dir / "quick.log"));
    const int threads_with_watch = ThreadsOfThisProcess();
    for (size_t i = 0; i < DetachedReaper::kMaxChildren - 1; ++i) {
      const std::string pid_file = dir / ("long" + std::to_string(i) + ".pid");
      ASSERT_FALSE(executor.StartDetached("/bin/sh", {"-c", "echo $$ > " + pid_file + "; sleep 60"},
                                          dir / "long.log"));
    }
    EXPECT_LE(ThreadsOfThisProcess(), threads_with_watch);

    // The quick one is reaped, not left a zombie.
    const std::string quick = WaitForFile(dir, "quick.pid");
    ASSERT_FALSE(quick.empty());
    const std::string quick_proc = "/proc/" + std::to_string(std::stoi(quick));
    for (int i = 0; i < 5000 && std::filesystem::exists(quick_proc); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(std::filesystem::exists(quick_proc));

    // Its place is free again; one more is one too many.
    ASSERT_FALSE(executor.StartDetached("/bin/sh", {"-c", "sleep 60"}, dir / "last.log"));
    EXPECT_EQ(executor.StartDetached("/bin/true", {}, dir / "refused.log").Message(),
              "\"/bin/true\" is not started: 16 detached runs are still going on");
    EXPECT_FALSE(std::filesystem::exists(dir / "refused.log"));

    for (size_t i = 0; i < DetachedReaper::kMaxChildren - 1; ++i) {
      const std::string pid_text = WaitForFile(dir, "long" + std::to_string(i) + ".pid");
      ASSERT_FALSE(pid_text.empty());
      pids.push_back(std::stoi(pid_text));
    }
    // Their default deadline (10 minutes for a shell) ends them all.
    clock->Advance(10min);
    for (pid_t pid : pids) {
      for (int i = 0; i < 5000 && Running(pid); ++i) std::this_thread::sleep_for(1ms);
      EXPECT_FALSE(Running(pid)) << pid;
    }
  }  // the watch is joined here
}

TEST(Deadlines, DefaultsFollowTheProgramSudoRuns) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string program;
    common::Duration deadline;
  };
  const std::vector<Case> cases = {
      {"sudo", {"/bin/systemctl", "restart", "bexmo"}, "/bin/systemctl", 2min},
      {"svc", {"-t", "/etc/service/x"}, "svc", 2min},
      {"sudo", {"svc", "-u", "/etc/service/x"}, "svc", 2min},
      {"/bin/systemctl", {"--quiet", "is-active", "x"}, "/bin/systemctl", 2min},
      {"sudo", {"-n", "/usr/bin/apt-get", "update"}, "/usr/bin/apt-get", 60min},
      {"sudo", {"apt-get", "update"}, "apt-get", 60min},
      {"/usr/bin/apt", {"list", "--upgradable"}, "/usr/bin/apt", 60min},
      {"sudo", {"/usr/bin/dpkg", "-P", "x"}, "/usr/bin/dpkg", 60min},
      {"sudo",
       {"-n", "/usr/share/veltro/vlbodvar/vl-apt-get", "-qy", "install", "x"},
       "/usr/share/veltro/vlbodvar/vl-apt-get",
       60min},
      {"sudo",
       {"/usr/share/veltro/vlbodvar/vl-dpkg", "-P", "x"},
       "/usr/share/veltro/vlbodvar/vl-dpkg",
       60min},
      {"sudo", {"-n", "vl-installsigned", "a.deb", "a.sig"}, "vl-installsigned", 60min},
      {"sudo",
       {"/usr/share/veltro/vlbodvar/self-upgrade"},
       "/usr/share/veltro/vlbodvar/self-upgrade",
       60min},
      {"sudo",
       {"-u", "vl-backup-restore", "/usr/bin/backup-restore", "-b"},
       "/usr/bin/backup-restore",
       2h},
      {"sudo", {"-nu", "root", "--", "systemctl"}, "systemctl", 2min},
      {"sudo", {"-uroot", "systemctl"}, "systemctl", 2min},
      {"sudo", {"--user=root", "systemctl"}, "systemctl", 2min},
      {"sudo", {"/sbin/reboot"}, "/sbin/reboot", 10min},
      {"/usr/bin/dpkg-deb", {"-f", "x.deb", "Package"}, "/usr/bin/dpkg-deb", 10min},
      {"sudo", {"-n"}, "sudo", 10min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + (c.arguments.empty() ? "" : c.arguments[0]));
    EXPECT_EQ(EffectiveProgram(c.name, c.arguments), c.program);
    EXPECT_EQ(DefaultDeadline(c.name, c.arguments), c.deadline);
  }
}

}  // namespace
}  // namespace vlbodvar::command
