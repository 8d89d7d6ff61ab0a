#pragma once

#include <cstddef>

namespace vlbodvar::bus::transport {

// Inbound bounds: a message costs several times its size while it is parsed and handled, so the
// bus (which anyone on the hub can write to) must not decide how much memory the process uses.
// Larger messages are dropped before parsing.
inline constexpr size_t kMaxWirePayload = size_t{1} << 20;      // bytes as received
inline constexpr size_t kMaxInflatedPayload = size_t{8} << 20;  // "j1c1" after gunzip

}  // namespace vlbodvar::bus::transport
