/*
 * Starts a helper child joined to this process by two non-blocking pipes and exchanges
 * newline-ended lines with it under deadlines. Start makes both pipes with descriptors moved above
 * the standard three, spawns the child with /dev/null as its standard error, and then keeps only
 * this process's ends. Send and ReadLine retry a non-blocking write or read and poll in slices of
 * at most 100ms until their deadline. ReadLine keeps partial data in pending_ between calls. Kill
 * and the destructor both reach End, which closes the pipes once and leaves the wait, and the
 * ending of the group, to RunningChild.
 */
#include "command/piped_child.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "command/deadlines.h"

namespace vlbodvar::command {
namespace {

using namespace std::chrono_literals;

// How often a waiting exchange looks at the clock at most: it also wakes when the pipe is ready.
constexpr common::Duration kLongestExchangeSlice = 100ms;

// Rounds the time left up to whole milliseconds, clamped between 1 and 100, so poll never waits 0
// and spins, and never sleeps past a slice; e.g. 250 microseconds or a negative value gives 1, and
// 3 seconds gives 100.
int SliceMilliseconds(common::Duration left) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                              std::clamp<common::Duration>(left, 1ms, kLongestExchangeSlice))
                              .count());
}

// Moves a descriptor above the standard three, which the child's own streams replace.
int AboveStandard(int fd) {
  // Only 0, 1 or 2 is moved. F_DUPFD_CLOEXEC takes the lowest free number from 3 up and keeps
  // close-on-exec, and the original is closed either way, so a failure returns -1 with nothing
  // left open.
  if (fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// If either end cannot be moved, the end that survived is closed, so on error the caller owns no
// descriptor.
common::Error MakePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return common::Errorf("pipe: {}", std::strerror(errno));
  fds[0] = AboveStandard(fds[0]);
  fds[1] = AboveStandard(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return common::Errorf("pipe: {}", std::strerror(errno));
  }
  return {};
}

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end this process: the
// signal is held back in this thread while it writes and, when the write raised it, taken.
class PipeSignalHeld {
 public:
  // Blocks SIGPIPE for this thread only; the old mask goes into before_ for the destructor.
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~PipeSignalHeld() {
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE raised by a write while it was blocked stays pending; it is taken here with a zero
    // timeout, so it is never delivered.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    // The old mask comes back only after that, since unblocking with SIGPIPE still pending would
    // deliver it.
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t before_;
};

}  // namespace

// Each failure path closes every descriptor made so far, so an error leaves nothing open.
common::Result<std::unique_ptr<PipedChild>> PipedChild::Start(
    const std::string& name, const std::vector<std::string>& arguments, common::ClockPtr clock,
    size_t max_line) {
  int input[2];
  int output[2];
  if (common::Error e = MakePipe(input)) return e;
  if (common::Error e = MakePipe(output)) {
    close(input[0]);
    close(input[1]);
    return e;
  }
  // /dev/null becomes the child's standard error and is moved above the standard three like the
  // pipes.
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) null_fd = AboveStandard(null_fd);
  if (null_fd < 0) {
    const int error = errno;
    for (int fd : {input[0], input[1], output[0], output[1]}) close(fd);
    return common::Errorf("open /dev/null: {}", std::strerror(error));
  }
  // The child's pipe ends and /dev/null are closed here after the spawn. While this process held
  // the write end of `output`, ReadLine would never see end of file after the child exits.
  auto pid = SpawnChild(name, arguments, input[0], output[1], null_fd);
  close(null_fd);
  close(input[0]);
  close(output[1]);
  if (!pid) {
    close(input[1]);
    close(output[0]);
    return pid.error();
  }
  // Only this process's ends become non-blocking, so Send and ReadLine can stop at EAGAIN and poll
  // with a deadline.
  fcntl(input[1], F_SETFL, fcntl(input[1], F_GETFL) | O_NONBLOCK);
  fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<PipedChild>(
      new PipedChild(*pid, input[1], output[0], common::OrSystemClock(std::move(clock)), max_line));
}

PipedChild::PipedChild(pid_t pid, int input_fd, int output_fd, common::ClockPtr clock,
                       size_t max_line)
    : pid_(pid),
      input_fd_(input_fd),
      output_fd_(output_fd),
      clock_(std::move(clock)),
      max_line_(max_line),
      // No grace: once the group is signalled it is killed outright.
      running_(std::make_unique<RunningChild>(pid, clock_, common::Duration::zero())) {}

// After its input closes, the child gets HelperAllowance to exit by itself before its group is
// ended.
PipedChild::~PipedChild() {
  End(clock_->Monotonic() + HelperAllowance());
}

// Passes the present time as the deadline, so the group is ended at once.
void PipedChild::Kill() {
  End(clock_->Monotonic());
}

void PipedChild::End(common::Clock::MonoTime deadline) {
  // ended_ makes End run once, so a Kill followed by destruction closes nothing twice and waits
  // only once.
  if (ended_) return;
  ended_ = true;
  // A closed input is the child's sign to finish.
  close(input_fd_);
  close(output_fd_);
  input_fd_ = output_fd_ = -1;
  // Passes no descriptor and no buffer, so the wait only reaps the child.
  running_->Wait(deadline, -1, nullptr);
}

// A non-blocking pipe may take part of the line, so the write resumes from `written`; on EAGAIN it
// polls for room until the deadline.
common::Error PipedChild::Send(const std::string& line, common::Clock::MonoTime deadline) {
  if (ended_) return common::Error("the helper has ended");
  const std::string data = line + "\n";
  // Held across the whole loop. If the child has closed its input, write fails with EPIPE and an
  // error is returned instead of this process ending.
  PipeSignalHeld held;
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(input_fd_, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    // EINTR retries at once; any error but EAGAIN ends the send.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      return common::Errorf("writing to the helper: {}", std::strerror(errno));
    }
    const common::Clock::MonoTime now = clock_->Monotonic();
    if (now >= deadline) return common::Error("the helper took no request in time");
    pollfd watched{input_fd_, POLLOUT, 0};
    // poll's result is not checked: the loop tries the write again and checks the deadline again
    // either way.
    poll(&watched, 1, SliceMilliseconds(deadline - now));
  }
  return {};
}

// A whole line already in pending_ is returned before any read, so several lines that arrive in
// one read are handed out over several calls.
PipedChild::Line PipedChild::ReadLine(common::Clock::MonoTime deadline) {
  Line line;
  if (ended_) {
    line.error = common::Error("the helper has ended");
    return line;
  }
  for (;;) {
    const size_t end = pending_.find('\n');
    // A line feed at index `end` means a line of `end` bytes, so exactly max_line bytes is
    // allowed; e.g. with max_line 4, "abcd\n" returns "abcd".
    if (end != std::string::npos && end <= max_line_) {
      line.text = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // More than max_line bytes with no line feed can no longer form an allowed line, so the call
    // fails before reading more. Each read adds at most 4096 bytes, so pending_ stays below
    // max_line + 4096.
    if (pending_.size() > max_line_) {
      line.error = common::Errorf("the helper wrote a line longer than {} bytes", max_line_);
      return line;
    }
    char buffer[4096];
    const ssize_t n = read(output_fd_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // A read of 0 is end of file: every write end of the pipe is closed.
    if (n == 0) {
      line.error = common::Error("the helper closed its output");
      return line;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      line.error = common::Errorf("reading from the helper: {}", std::strerror(errno));
      return line;
    }
    // timed_out lets a caller tell a slow child from one that failed or closed its output.
    const common::Clock::MonoTime now = clock_->Monotonic();
    if (now >= deadline) {
      line.error = common::Error("the helper did not answer in time");
      line.timed_out = true;
      return line;
    }
    pollfd watched{output_fd_, POLLIN, 0};
    poll(&watched, 1, SliceMilliseconds(deadline - now));
  }
}

}  // namespace vlbodvar::command
