#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "command/child_process.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::command {

// A long-lived child this process talks to one line at a time: requests on its standard input,
// answers on its standard output; its standard error goes to /dev/null. Like every run it leads
// a process group of its own, inherits no other descriptor and starts with a clean signal mask.
// Every exchange has a deadline. Destroying the object closes the child's input, gives it
// HelperAllowance() to end by itself and then ends its group; it is reaped either way.
class PipedChild {
 public:
  // Starts `name` (a path, or looked up on the search path) with `arguments`. Answer lines
  // longer than `max_line` bytes are refused.
  static common::Result<std::unique_ptr<PipedChild>> Start(
      const std::string& name, const std::vector<std::string>& arguments, common::ClockPtr clock,
      size_t max_line);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Writes `line` and a line feed. Fails when the child has closed its input or does not take
  // the line before `deadline`.
  common::Error Send(const std::string& line, common::Clock::MonoTime deadline);

  struct Line {
    std::string text;  // without its line feed
    common::Error error;
    bool timed_out = false;  // no whole line came before the deadline
  };
  // The next line the child writes, waiting until `deadline` of monotonic time at most. Fails
  // when the child closes its output first or writes a longer line than allowed.
  Line ReadLine(common::Clock::MonoTime deadline);

  // Ends the child's group at once and reaps it; later exchanges fail.
  void Kill();

  pid_t Pid() const { return pid_; }

 private:
  PipedChild(pid_t pid, int input_fd, int output_fd, common::ClockPtr clock, size_t max_line);
  // Closes both pipes; then waits for the child, ending its group at `deadline`.
  void End(common::Clock::MonoTime deadline);

  pid_t pid_;
  int input_fd_;
  int output_fd_;
  common::ClockPtr clock_;
  size_t max_line_;
  std::unique_ptr<RunningChild> running_;
  std::string pending_;  // read but not yet returned
  bool ended_ = false;
};

}  // namespace vlbodvar::command
