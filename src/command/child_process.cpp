#include "command/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace vlbodvar::command {
namespace {

using namespace std::chrono_literals;

// How often a waiting run looks at the clock at most: it also wakes when output arrives and
// when the child ends.
constexpr common::Duration kLongestSlice = 100ms;

// Reads what is ready without blocking, keeping the last `keep` bytes of the output (`cut` tells
// that some were dropped); false once the writers have closed it.
bool ReadAvailable(int fd, std::string* output, size_t keep, bool* cut) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (output == nullptr) continue;
      output->append(buffer, static_cast<size_t>(n));
      if (output->size() > keep) {
        output->erase(0, output->size() - keep);
        *cut = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

common::Result<pid_t> SpawnChild(const std::string& name, const std::vector<std::string>& arguments,
                                 int output_fd) {
  return SpawnChild(name, arguments, output_fd, output_fd);
}

common::Result<pid_t> SpawnChild(const std::string& name, const std::vector<std::string>& arguments,
                                 int output_fd, int error_fd) {
  return SpawnChild(name, arguments, -1, output_fd, error_fd);
}

common::Result<pid_t> SpawnChild(const std::string& name, const std::vector<std::string>& arguments,
                                 int input_fd, int output_fd, int error_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output first: should this process run without a standard input, the descriptors may be 0.
  // Standard error before standard output, which may be replaced by /dev/null.
  posix_spawn_file_actions_adddup2(&actions, error_fd, STDERR_FILENO);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (input_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Descriptors of other threads' work (sockets, files, other runs' pipes) stay in this process,
  // whether or not they were opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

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
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  const int spawn_error =
      posix_spawnp(&pid, name.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) {
    if (spawn_error == ENOENT && name.find('/') == std::string::npos) {
      return common::Errorf("exec: \"{}\": executable file not found in $PATH", name);
    }
    return common::Errorf("fork/exec {}: {}", name, std::strerror(spawn_error));
  }
  return pid;
}

RunningChild::RunningChild(pid_t pid, common::ClockPtr clock, common::Duration grace)
    : pid_(pid),
      pidfd_(OpenPidFd(pid)),
      clock_(common::OrSystemClock(std::move(clock))),
      grace_(grace) {}

RunningChild::~RunningChild() {
  if (pidfd_ >= 0) close(pidfd_);
}

RunningChild::Ended RunningChild::Wait(common::Clock::MonoTime deadline, int output_fd,
                                       std::string* output, const std::stop_token& stop,
                                       common::Duration after_stop, size_t keep) {
  Ended ended;
  bool output_open = output_fd >= 0;
  if (output_open) fcntl(output_fd, F_SETFL, fcntl(output_fd, F_GETFL) | O_NONBLOCK);
  bool exited = false;
  bool terminated = false;
  bool killed = false;
  common::Clock::MonoTime kill_at = deadline + grace_;
  bool stop_seen = false;
  for (;;) {
    if (!exited) {
      const pid_t waited = waitpid(pid_, &ended.status, WNOHANG);
      if (waited == pid_) {
        exited = true;
      } else if (waited < 0 && errno != EINTR) {
        ended.wait_error = common::Errorf("wait: {}", std::strerror(errno));
        exited = true;
      }
    }
    if (exited && !output_open) break;

    const common::Clock::MonoTime now = clock_->Monotonic();
    if (!stop_seen && !terminated && stop.stop_requested()) {
      // The program stops: what runs now gets a short while to finish, then ends as at its
      // deadline (the slices below are short, so this is seen soon after the request).
      stop_seen = true;
      if (now + after_stop < deadline) {
        deadline = now + after_stop;
        kill_at = deadline + grace_;
        ended.stopped = true;
      }
    }
    if (!terminated && now >= deadline) {
      // The group id is the child's pid; it stays reserved while any member lives, so this
      // cannot reach an unrelated process even after the child itself was reaped.
      killpg(pid_, SIGTERM);
      terminated = true;
      ended.deadline_passed = true;
    }
    if (terminated && !killed && now >= kill_at) {
      killpg(pid_, SIGKILL);
      killed = true;
    }
    if (killed && exited) {
      if (output_open) ReadAvailable(output_fd, output, keep, &ended.output_cut);
      break;
    }

    const common::Duration left = (terminated ? kill_at : deadline) - now;
    const auto slice = std::chrono::ceil<std::chrono::milliseconds>(
        std::clamp<common::Duration>(left, 1ms, kLongestSlice));
    pollfd watched[2];
    nfds_t count = 0;
    if (output_open) watched[count++] = {output_fd, POLLIN, 0};
    if (!exited && pidfd_ >= 0) watched[count++] = {pidfd_, POLLIN, 0};
    const int ready = poll(watched, count, static_cast<int>(slice.count()));
    if (ready > 0 && output_open && watched[0].revents != 0) {
      output_open = ReadAvailable(output_fd, output, keep, &ended.output_cut);
    }
  }
  return ended;
}

}  // namespace vlbodvar::command
