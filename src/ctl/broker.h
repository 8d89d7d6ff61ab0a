#pragma once

// Where vlbctl finds the broker, and the connection to it.

#include <memory>
#include <string>

#include "bus/transport/transport.h"
#include "common/clock.h"
#include "common/duration.h"
#include "common/result.h"
#include "ctl/command_line.h"

namespace vlbodvar::ctl {

struct BrokerSettings {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string user;
  std::string password;

  // "tcp://host:port" (an IPv6 host in brackets).
  std::string Uri() const;
  // "host:port", for messages.
  std::string Endpoint() const;
};

// The defaults, then the settings file of `-c DIR` (read with the daemon's own settings code),
// then -H, -p, -u and -P.
common::Result<BrokerSettings> ResolveBroker(const GlobalOptions& options);

// Opens the broker connection; a seam so that the program can be run against an in-process bus.
class Connector {
 public:
  virtual ~Connector() = default;
  // A connected transport, or why there is none within `timeout`.
  virtual common::Result<bus::transport::TransportPtr> Connect(const BrokerSettings& broker,
                                                               common::Duration timeout) = 0;
};

// The real one: the project's MQTT transport, one connection attempt bounded by the timeout.
class MqttConnector final : public Connector {
 public:
  explicit MqttConnector(common::ClockPtr clock) : clock_(std::move(clock)) {}
  common::Result<bus::transport::TransportPtr> Connect(const BrokerSettings& broker,
                                                       common::Duration timeout) override;

 private:
  common::ClockPtr clock_;
};

}  // namespace vlbodvar::ctl
