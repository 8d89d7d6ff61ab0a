#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace vlbodvar::command {

// What a finished program printed on standard output and standard error, interleaved as it
// wrote them, and why it failed: it could not be started, exited non-zero or was killed.
struct Output {
  std::string output;
  common::Error error;
};

// One prepared program run.
class Command {
 public:
  virtual ~Command() = default;
  // Runs the program to its end. The output gathered so far is returned on failure too.
  virtual Output CombinedOutput() = 0;
};

// Prepares program runs: the name (looked up on the search path when it has no slash) and the
// argument list, passed unchanged. Never a shell.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual std::unique_ptr<Command> Execute(const std::string& name,
                                           const std::vector<std::string>& arguments) = 0;
  // Shorthand for Execute(...)->CombinedOutput().
  Output Run(const std::string& name, const std::vector<std::string>& arguments) {
    return Execute(name, arguments)->CombinedOutput();
  }
};

// Runs real processes with fork/exec; output of both streams goes through one pipe.
class ProcessExecutor final : public Executor {
 public:
  std::unique_ptr<Command> Execute(const std::string& name,
                                   const std::vector<std::string>& arguments) override;
};

}  // namespace vlbodvar::command
