#pragma once

// vlbctl from its arguments to its exit status.

#include <atomic>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/clock.h"
#include "ctl/broker.h"

namespace vlbodvar::ctl {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;         // answered with an error or a failed operation
inline constexpr int kExitUsage = 2;          // bad command line
inline constexpr int kExitNoAnswer = 3;       // nothing within the timeout
inline constexpr int kExitUnreachable = 4;    // no broker connection
inline constexpr int kExitInterrupted = 130;  // ended by Ctrl-C before the answer

// Runs one command. `args` excludes the program name. Answers go to `out`, errors, usage after
// a command-line error and the request of -v to `err`. Setting `interrupted` (Ctrl-C) ends a
// wait: `watch` then ends with status 0, a command still waiting for its answer with 130.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        Connector& connector, const common::Clock& clock,
        const std::atomic<bool>* interrupted = nullptr);

}  // namespace vlbodvar::ctl
