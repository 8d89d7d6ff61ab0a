#pragma once

// The daemon's side of the site service: each connection is a helper process (vlbodvar-skadi)
// that holds the gRPC client, spoken to over its standard input and output (see
// skadi_protocol.h). gRPC and protobuf stay out of the daemon's own memory.

#include <memory>
#include <string>

#include "common/clock.h"
#include "internal/timezone/skadi_client.h"

namespace vlbodvar::internal::timezone {

inline constexpr const char* kSkadiHelperName = "vlbodvar-skadi";

// The helper beside this program's executable (a build tree), else the installed one.
std::string FindSkadiHelper();

// Starts `helper_path` for every dial. A dial or call gets its timeout plus the runner's helper
// allowance; a helper that has not answered by then, answers nonsense or writes too much is
// ended. The token is asked for every call and sent only to the helper's standard input.
std::unique_ptr<SkadiDialer> NewHelperSkadiDialer(DialOptions options, std::string helper_path,
                                                  common::ClockPtr clock = nullptr);

}  // namespace vlbodvar::internal::timezone
