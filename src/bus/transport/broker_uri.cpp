/*
 * Splits a broker URI into host and port. An optional tcp or mqtt scheme is dropped, everything
 * from the first slash on is ignored, and an IPv6 host is taken from inside brackets. A port, when
 * given, must be a plain decimal number from 1 to 65535.
 */
#include "bus/transport/broker_uri.h"

#include "common/error.h"
#include "common/text.h"

namespace vlbodvar::bus::transport {

common::Result<BrokerEndpoint> ParseBrokerUri(std::string_view uri) {
  std::string_view rest = common::TrimSpace(uri);
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (name != "tcp" && name != "mqtt") {
      return common::Errorf("unsupported broker scheme {:?} in {:?}", std::string(name),
                            std::string(uri));
    }
    rest.remove_prefix(scheme + 3);
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    rest = rest.substr(0, slash);
  }
  BrokerEndpoint endpoint;
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return common::Errorf("invalid broker address {:?}", std::string(uri));
    }
    endpoint.host = std::string(rest.substr(1, close - 1));
    // "[::1]:8883" gives host "::1" and port 8883. Without a ':' right after ']', the default port
    // stays.
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    endpoint.host = std::string(rest.substr(0, colon));
    port_text = rest.substr(colon + 1);
  } else {
    endpoint.host = std::string(rest);
  }
  if (endpoint.host.empty()) return common::Errorf("invalid broker address {:?}", std::string(uri));
  if (!port_text.empty()) {
    int value = 0;
    for (char c : port_text) {
      // Checking before each multiply stops a long digit string from overflowing int: "999999"
      // fails at its sixth digit.
      if (c < '0' || c > '9' || value > 65535) {
        return common::Errorf("invalid broker port in {:?}", std::string(uri));
      }
      value = value * 10 + (c - '0');
    }
    // Port 0, as in "host:0", is refused here.
    if (value <= 0 || value > 65535) {
      return common::Errorf("invalid broker port in {:?}", std::string(uri));
    }
    endpoint.port = value;
  }
  return endpoint;
}

}  // namespace vlbodvar::bus::transport
