#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "command/executor.h"

extern char** environ;

namespace vlbodvar::command {
namespace {

class ProcessCommand final : public Command {
 public:
  ProcessCommand(std::string name, std::vector<std::string> arguments)
      : name_(std::move(name)), arguments_(std::move(arguments)) {}

  Output CombinedOutput() override {
    Output result;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      result.error = common::Errorf("exec: {}", std::strerror(errno));
      return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);

    std::vector<char*> argv;
    argv.reserve(arguments_.size() + 2);
    argv.push_back(name_.data());
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The daemon blocks its stop signals in every thread; a child must start with a clean
    // mask and default handlers so it can be stopped like any other program.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int spawn_error =
        posix_spawnp(&pid, name_.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipe_fds[1]);
    if (spawn_error != 0) {
      close(pipe_fds[0]);
      if (spawn_error == ENOENT && name_.find('/') == std::string::npos) {
        result.error = common::Errorf("exec: \"{}\": executable file not found in $PATH", name_);
      } else {
        result.error = common::Errorf("fork/exec {}: {}", name_, std::strerror(spawn_error));
      }
      return result;
    }

    char buffer[8192];
    for (;;) {
      const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
      if (n > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(pipe_fds[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        result.error = common::Errorf("wait: {}", std::strerror(errno));
        return result;
      }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      result.error = common::Errorf("exit status {}", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      result.error = common::Errorf("signal: {}", strsignal(WTERMSIG(status)));
    }
    return result;
  }

 private:
  std::string name_;
  std::vector<std::string> arguments_;
};

}  // namespace

std::unique_ptr<Command> ProcessExecutor::Execute(const std::string& name,
                                                  const std::vector<std::string>& arguments) {
  return std::make_unique<ProcessCommand>(name, arguments);
}

}  // namespace vlbodvar::command
