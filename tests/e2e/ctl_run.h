#pragma once

// vlbctl run as a separate process against the real daemon in a private hub.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "daemon_fixture.h"

namespace vlbodvar::testing {

// One vlbctl run as a separate process, its two output streams kept apart.
class CtlRun {
 public:
  CtlRun(const std::vector<std::string>& args, const std::filesystem::path& dir)
      : out_path_(dir / ("out-" + std::to_string(counter_++))), err_path_(out_path_ + ".err") {
    std::vector<std::string> argv{CtlProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      std::vector<char*> c_args;
      for (auto& a : argv) c_args.push_back(a.data());
      c_args.push_back(nullptr);
      execv(c_args[0], c_args.data());
      _exit(127);
    }
  }
  ~CtlRun() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  CtlRun(const CtlRun&) = delete;
  CtlRun& operator=(const CtlRun&) = delete;

  // The exit status; -1 when it is still running after `limit` (a hang is a failure).
  int Wait(std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return status_.value_or(-1);
  }
  std::string Out() const { return Slurp(out_path_); }
  // Sends `signal` to the running vlbctl (Ctrl-C is SIGINT).
  void Signal(int signal) const {
    if (!status_) kill(pid_, signal);
  }
  std::string Err() const { return Slurp(err_path_); }

 private:
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static inline std::atomic<int> counter_{0};
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// vlbctl against the real daemon in a private hub, on a private broker.
class VlbctlTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    hub_.SetResponse("systemctl", R"SH(case "$1 $2" in
  "status bexmo") echo "   Active: active (running)";;
  "status "*) echo "Unit $2.service could not be found."; exit 4;;
esac
exit 0)SH");
  }

  std::vector<std::string> Broker() const {
    return {"-H", broker_.host(), "-p", std::to_string(broker_.port())};
  }
  // Runs vlbctl to its end with the private broker's address before `args`.
  struct Result {
    int status;
    std::string out;
    std::string err;
  };
  Result Ctl(const std::vector<std::string>& args) {
    std::vector<std::string> all = Broker();
    all.insert(all.end(), args.begin(), args.end());
    CtlRun run(all, output_.path());
    const int status = run.Wait();
    return {status, run.Out(), run.Err()};
  }
  std::unique_ptr<CtlRun> CtlAsync(const std::vector<std::string>& args) {
    std::vector<std::string> all = Broker();
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<CtlRun>(all, output_.path());
  }
  common::Json Saved() { return *common::ParseJson(work_.Read("config.json")); }
};

}  // namespace vlbodvar::testing
