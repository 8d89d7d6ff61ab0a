#pragma once

// The process's single connection to the local MQTT broker (libmosquitto, threaded loop).
//
// Inbound: every message is parsed once into a bus::Message and offered to each registered
// queue that is interested in it, one message at a time in arrival order, waiting at most the
// queue timeout (10 s) for a full queue. Messages larger than the inbound limits
// (payload_limits.h) are dropped with a warning before parsing. Outbound: envelopes are encoded
// by the payload type of their address ("j1" JSON, "j1c1" gzip-compressed JSON) and published
// with QoS `pub_qos`, never retained; the default source is stamped into envelopes that have
// none.
//
// Threads: every public operation may be called from any thread. The message callback runs on
// the client's loop thread; it never waits for a lock that a caller holds while waiting for the
// broker. Do not call Subscribe/Unsubscribe/PublishSync from a filter function or a
// MessageHandler (they run on the loop thread, which is the one that would deliver the answer).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "bus/address.h"
#include "bus/message.h"
#include "bus/transport/transport.h"
#include "bus/zent_message.h"
#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::bus::transport {

// Called for every inbound message before the queues; the envelope is null for raw payloads.
using MessageHandler = std::function<void(const std::string& topic, const Address& addr,
                                          const ZentMessage* msg, std::string_view payload)>;

// The options the client is built from.
struct MqttOptions {
  std::string BrokerUri;  // "tcp://host:port" ("mqtt://" and a bare "host:port" are accepted)
  std::string Host;       // parsed from BrokerUri
  int Port = 1883;        // parsed from BrokerUri
  std::string ClientId;
  std::string Username;  // empty: none
  std::string Password;  // empty: none
  bool CleanSession = true;
  std::chrono::seconds KeepAlive{30};
  std::chrono::seconds PingTimeout{10};
  std::chrono::seconds ConnectTimeout{30};
  std::chrono::seconds WriteTimeout{30};
  bool AutoReconnect = true;
  std::chrono::seconds MaxReconnectInterval{600};
  bool OrderMatters = true;
};

class MqttTransport : public Transport {
 public:
  // Builds the options and the client; nothing connects yet. `broker_uri` is the
  // "mqtt_server_uri" setting, `client_id` the "mqtt_client_id_prefix" one.
  MqttTransport(const std::string& broker_uri, const std::string& client_id,
                const std::string& username, const std::string& password, bool clean_session,
                uint8_t sub_qos, uint8_t pub_qos);
  ~MqttTransport() override;
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Settings.
  void SetDefaultSource(const std::string& source);
  std::string DefaultSource() const override;
  void SetGlobalTopicPrefix(const std::string& prefix) override;
  std::string GlobalTopicPrefix() const;
  void SetMessageHandler(MessageHandler handler);
  void SetReceiveChTimeout(std::chrono::seconds timeout);
  void SetStartAutoRetryCount(int count);
  void SetCertDir(const std::string& path);
  void SetSyncPublishTimeout(std::chrono::milliseconds timeout);
  // The clock of the waits between failed start attempts (default: the real one). Set it before
  // Start.
  void SetClock(common::ClockPtr clock);

  const MqttOptions& Options() const;

  // Connects: at most `startFailRetryCount - 1` attempts (9 with the default 10), each awaited
  // up to the connect timeout, with waits of i*i seconds after failed attempt i. Returns the
  // last connection error. Once connected, the client reconnects by itself. Stop during Start
  // ends the loop at once with the last error.
  common::Error Start() override;
  // Disconnects, giving in-flight publications up to 250 ms, and stops the client's thread.
  void Stop() override;
  // The same with another grace period.
  void Disconnect(std::chrono::milliseconds quiesce);
  // True between a CONNACK and the next loss of the connection.
  bool IsConnected() const override;

  // Subscribes with `sub_qos`, waiting up to 20 s for the broker ("subscribe timed out"); a
  // blank topic does nothing. The topic is recorded and resubscribed after every reconnection.
  common::Error Subscribe(const std::string& topic) override;
  // Unsubscribes, waiting up to 20 s ("unsubscribe timed out"); an empty topic does nothing.
  common::Error Unsubscribe(const std::string& topic) override;
  // Unsubscribes every recorded topic; failures are logged.
  void UnsubscribeAll() override;
  // The subscription table: full topic (global prefix included) -> QoS.
  std::map<std::string, uint8_t> Subscriptions() const;

  // Adds or replaces the queue under `name`.
  void RegisterChannel(const std::string& name, MessageCh ch) override;
  void RegisterChannelWithFilter(const std::string& name, MessageCh ch, ZentFilter filter) override;
  void RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch,
                                     FilterFunc filter) override;
  // Removes the queue and its filters. Once it returns, nothing more is put into the queue; it
  // waits only while a message is being offered to that queue.
  void UnregisterChannel(const std::string& name) override;
  size_t ChannelCount() const;

  // Publishes to the address's topic without waiting for the broker. Stamps the default source
  // into `msg` when it has none and sets an empty payload type of `addr` to "j1". Fails only
  // when the envelope cannot be encoded.
  common::Error Publish(Address& addr, ZentMessage& msg) override;
  // The same on copies, for temporaries.
  using Publisher::Publish;
  // Publishes to `topic` (gzip when it parses as a "j1c1" address, else JSON). Returns an
  // encoding error or the client's immediate error (e.g. not connected); does not wait.
  common::Error PublishToTopic(const std::string& topic, ZentMessage& msg) override;
  using Publisher::PublishToTopic;
  // Publishes `response` to the request's "resp_to"; "empty response topic" when it has none.
  // The response should be built from the request so that its "corid" is set.
  common::Error RespondToRequest(const ZentMessage& request, ZentMessage& response) override;
  using Publisher::RespondToRequest;
  // As Publish, then waits up to the synchronous publish wait (5 s) for the acknowledgement:
  // the client's error, or "publish timed out".
  common::Error PublishSync(Address& addr, ZentMessage& msg) override;
  // Raw bytes to a topic, no prefix.
  virtual common::Error PublishRaw(const std::string& topic, std::string_view payload);
  virtual common::Error PublishRawSync(const std::string& topic, std::string_view payload);

  // The client and its state; defined next to the code that uses libmosquitto.
  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds a transport (not connected) with the runtime's defaults: retry count 10, queue timeout
// 10 s, synchronous publish wait 5 s.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& broker_uri,
                                                const std::string& client_id,
                                                const std::string& username,
                                                const std::string& password, bool clean_session,
                                                uint8_t sub_qos, uint8_t pub_qos);

}  // namespace vlbodvar::bus::transport
