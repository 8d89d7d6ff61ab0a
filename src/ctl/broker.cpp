/*
 * Works out the broker address and credentials for vlbctl and opens one MQTT connection to it.
 * ResolveBroker layers the config directory's settings under the command-line overrides. Connect
 * starts the transport on a separate thread and polls it against the injected clock, so that a
 * start still pending at the timeout can be ended by Stop.
 */
#include "ctl/broker.h"

#include <future>
#include <thread>

#include <fmt/format.h>

#include "bus/transport/broker_uri.h"
#include "bus/transport/mqtt_transport.h"
#include "bus/uuid.h"
#include "internal/config/service.h"

namespace vlbodvar::ctl {

std::string BrokerSettings::Uri() const {
  return "tcp://" + Endpoint();
}

std::string BrokerSettings::Endpoint() const {
  // A colon in the host marks an IPv6 literal, which needs brackets before the port; for example,
  // host "::1" with port 1883 gives "[::1]:1883".
  const bool v6 = host.find(':') != std::string::npos;
  return fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
}

common::Result<BrokerSettings> ResolveBroker(const GlobalOptions& options) {
  BrokerSettings broker;
  // Without a config directory, the struct's built-in defaults are the base for the overrides
  // below.
  if (!options.config_dir.empty()) {
    // The directory is both the defaults and the live layer: whichever config.json it holds.
    internal::config::Service settings(options.config_dir, options.config_dir);
    if (common::Error e = settings.Load()) {
      return common::Wrapf(e, "cannot read the settings in {}", options.config_dir);
    }
    const internal::config::Config& config = *settings.Model();
    auto endpoint = bus::transport::ParseBrokerUri(config.MQTTServerURI);
    if (!endpoint) {
      return common::Wrapf(endpoint.error(), "unusable mqtt_server_uri in {}", options.config_dir);
    }
    broker.host = endpoint->host;
    broker.port = endpoint->port;
    broker.user = config.MQTTUsername;
    broker.password = config.MQTTPassword;
  }
  if (options.host) broker.host = *options.host;
  if (options.port) broker.port = *options.port;
  if (options.user) broker.user = *options.user;
  if (options.password) broker.password = *options.password;
  return broker;
}

common::Result<bus::transport::TransportPtr> MqttConnector::Connect(const BrokerSettings& broker,
                                                                    common::Duration timeout) {
  // A short random client identifier: several vlbctl may run at once.
  const std::string client_id = "vlbctl-" + bus::NewUUID().substr(0, 8);
  auto transport = bus::transport::NewMqttTransport(broker.Uri(), client_id, broker.user,
                                                    broker.password, true, 1, 1);
  transport->SetDefaultSource("vlbctl");
  // One attempt: a person waits for a verdict, not for the daemon's retry schedule.
  transport->SetStartAutoRetryCount(2);
  transport->SetClock(clock_);

  std::promise<common::Error> started;
  std::future<common::Error> outcome = started.get_future();
  // The starter captures locals by reference, so it must be joined before they go out of scope;
  // outcome.get() below blocks until Start returns, even after Stop.
  std::thread starter([&] { started.set_value(transport->Start()); });
  const auto deadline = clock_->Monotonic() + timeout;
  // Polling through the clock, rather than waiting on the future with a deadline, lets an injected
  // clock drive the timeout.
  while (outcome.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         clock_->Monotonic() < deadline) {
    clock_->SleepFor(std::chrono::milliseconds(10));
  }
  // Stopping ends a connection attempt that is still waiting.
  if (outcome.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    transport->Stop();
  }
  common::Error error = outcome.get();
  starter.join();
  if (error) return error;
  return bus::transport::TransportPtr(transport);
}

}  // namespace vlbodvar::ctl
