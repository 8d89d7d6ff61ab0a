#pragma once

// The service manager's notification protocol: one datagram of "KEY=VALUE" lines sent to the
// AF_UNIX socket named by NOTIFY_SOCKET, either a file path ("/run/systemd/notify") or, with a
// leading "@", a name in the abstract namespace. The protocol is a stable interface of
// systemd; speaking it here spares the daemon libsystemd and the libraries it loads
// (libgcrypt, lz4, zstd, libcap), which would cost more resident memory than all of this.

#include <string_view>

#include "common/error.h"

namespace vlbodvar::cmd {

// Sends `state` as one datagram to `address` (the value of NOTIFY_SOCKET). An address that is
// neither an absolute path nor an abstract name, or is too long for a socket address, is an
// error, as is a failed send.
common::Error SendServiceManagerNotice(std::string_view address, std::string_view state);

}  // namespace vlbodvar::cmd
