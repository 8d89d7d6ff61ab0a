#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace vlbodvar::system {

// Opens a TCP connection to `host` (a numeric IPv6 or IPv4 address; "::" reaches this host) and
// `port`, and closes it at once. Fails when the address is not numeric, the connection is
// refused, or it has not opened within `timeout`.
common::Error ProbeTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace vlbodvar::system
