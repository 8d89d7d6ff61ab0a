#pragma once

// The helper program's side of the pipe protocol (see ../skadi_protocol.h).

#include <functional>
#include <istream>
#include <memory>
#include <ostream>

#include "internal/timezone/skadi_client.h"

namespace vlbodvar::internal::timezone {

using DialerFactory = std::function<std::unique_ptr<SkadiDialer>(DialOptions)>;

// Answers the requests on `in`, one line each on `out`, until `in` ends: first a dial, then any
// number of site calls on the connection it opened. Returns the program's exit status: 0 at the
// end of the input, 1 after a failed dial, 2 on a request out of place or unreadable.
int ServeSkadiRequests(std::istream& in, std::ostream& out, const DialerFactory& make_dialer);

}  // namespace vlbodvar::internal::timezone
