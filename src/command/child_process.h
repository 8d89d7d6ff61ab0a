#pragma once

#include <sys/types.h>

#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/result.h"

namespace vlbodvar::command {

// Starts the program with standard input from /dev/null and standard output and error on
// `output_fd`. The child leads a new process group (so a deadline can end it with everything it
// started), inherits no other descriptor, and starts with no blocked signals and default
// handlers for the stop signals, which this daemon blocks in every thread.
common::Result<pid_t> SpawnChild(const std::string& name, const std::vector<std::string>& arguments,
                                 int output_fd);
// The same with the two streams apart: standard error on `error_fd`, standard output on
// `output_fd` or, when that is -1, on /dev/null.
common::Result<pid_t> SpawnChild(const std::string& name, const std::vector<std::string>& arguments,
                                 int output_fd, int error_fd);
// The same with standard input from `input_fd` (-1: /dev/null), for a child this process talks
// to. The descriptors given must not be 0, 1 or 2.
common::Result<pid_t> SpawnChild(const std::string& name, const std::vector<std::string>& arguments,
                                 int input_fd, int output_fd, int error_fd);

// A descriptor that becomes readable when the child ends, or -1 where the kernel has none.
int OpenPidFd(pid_t pid);

// A started child, watched until it has ended and been reaped.
class RunningChild {
 public:
  RunningChild(pid_t pid, common::ClockPtr clock, common::Duration grace);
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  struct Ended {
    int status = 0;                // as waitpid reports it
    bool deadline_passed = false;  // the group was signalled because the deadline passed
    bool stopped = false;          // ... which a stop request had brought forward
    bool output_cut = false;       // output was dropped to keep only the last `keep` bytes
    common::Error wait_error;      // the child could not be waited for
  };

  static constexpr size_t kKeepAll = static_cast<size_t>(-1);

  // Appends what arrives on `output_fd` (-1: none) to `output` until the descriptor closes and
  // the child has ended; of what arrives, only the last `keep` bytes stay. At `deadline` the
  // child's process group gets SIGTERM, and SIGKILL once the grace time after the deadline has
  // passed too. Once the killed child has ended, output still held open by a process that left the
  // group is not waited for. A request of `stop` brings the deadline forward to `after_stop` from
  // then, unless it comes sooner anyway.
  Ended Wait(common::Clock::MonoTime deadline, int output_fd, std::string* output,
             const std::stop_token& stop = {}, common::Duration after_stop = {},
             size_t keep = kKeepAll);

 private:
  pid_t pid_;
  int pidfd_ = -1;  // readable when the child ends; -1 where the kernel has none
  common::ClockPtr clock_;
  common::Duration grace_;
};

}  // namespace vlbodvar::command
