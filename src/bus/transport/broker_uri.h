#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace vlbodvar::bus::transport {

// Where the broker listens.
struct BrokerEndpoint {
  std::string host;
  int port = 1883;
};

// Reads "tcp://host:port", "mqtt://host:port", "host:port" or "host" (port 1883), with
// "[v6-address]:port" for IPv6. Other schemes, an empty host and ports outside 1..65535 fail.
common::Result<BrokerEndpoint> ParseBrokerUri(std::string_view uri);

}  // namespace vlbodvar::bus::transport
