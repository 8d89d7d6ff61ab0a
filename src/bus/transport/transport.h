#pragma once

// What components need of the broker connection. The libmosquitto transport implements it for
// the running program; an in-process fake bus implements it for tests, so a component is tested
// without a broker unless the broker is the point.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "bus/address.h"
#include "bus/message.h"
#include "bus/zent_message.h"
#include "common/bounded_queue.h"
#include "common/error.h"

namespace vlbodvar::bus::transport {

// A consumer's inbound queue; each consumer creates its own and registers it under a name.
using MessageCh = std::shared_ptr<common::BoundedQueue<Message>>;

inline MessageCh NewMessageCh(size_t capacity) {
  return std::make_shared<common::BoundedQueue<Message>>(capacity);
}

// Selects the messages a queue receives. "*" matches any service or interface (message type).
struct ZentFilter {
  std::string Topic;      // route, MQTT wildcards allowed
  std::string Service;    // compared with the envelope's Service
  std::string Interface;  // compared with the envelope's Type
};

// Decides alone whether a queue receives a message; the envelope is null for raw payloads.
using FilterFunc =
    std::function<bool(const std::string& topic, const Address& addr, const ZentMessage* msg)>;

// Everything that sends on the bus goes through this.
class Publisher {
 public:
  virtual ~Publisher() = default;

  // Publishes to the address's topic without waiting for the broker. Stamps the default source
  // into `msg` when it has none and sets an empty payload type of `addr` to "j1". Fails only
  // when the envelope cannot be encoded.
  virtual common::Error Publish(Address& addr, ZentMessage& msg) = 0;
  // Publishes to `topic` (gzip when it parses as a "j1c1" address, else JSON). Returns an
  // encoding error or the client's immediate error (e.g. not connected); does not wait.
  virtual common::Error PublishToTopic(const std::string& topic, ZentMessage& msg) = 0;
  // Publishes `response` to the request's "resp_to"; "empty response topic" when it has none.
  // The response should be built from the request so that its "corid" is set.
  virtual common::Error RespondToRequest(const ZentMessage& request, ZentMessage& response) = 0;
  // As Publish, then waits for the broker's acknowledgement: the client's error, or
  // "publish timed out".
  virtual common::Error PublishSync(Address& addr, ZentMessage& msg) = 0;

  // The same on copies, for temporaries.
  common::Error Publish(const Address& addr, const ZentMessage& msg) {
    Address a = addr;
    ZentMessage m = msg;
    return Publish(a, m);
  }
  common::Error PublishToTopic(const std::string& topic, const ZentMessage& msg) {
    ZentMessage m = msg;
    return PublishToTopic(topic, m);
  }
  common::Error RespondToRequest(const ZentMessage& request, const ZentMessage& response) {
    ZentMessage r = response;
    return RespondToRequest(request, r);
  }
};

// The broker connection as the program's components use it.
class Transport : public Publisher {
 public:
  // Connects (with the start retries of the implementation) and disconnects.
  virtual common::Error Start() = 0;
  virtual void Stop() = 0;
  // True between a connection acknowledgement and the next loss of the connection.
  virtual bool IsConnected() const = 0;

  // Subscribes (recorded and resubscribed after reconnections); a blank topic does nothing.
  virtual common::Error Subscribe(const std::string& topic) = 0;
  // Unsubscribes; an empty topic does nothing.
  virtual common::Error Unsubscribe(const std::string& topic) = 0;
  // Unsubscribes every recorded topic; failures are logged.
  virtual void UnsubscribeAll() = 0;

  // Adds or replaces the queue under `name`.
  virtual void RegisterChannel(const std::string& name, MessageCh ch) = 0;
  virtual void RegisterChannelWithFilter(const std::string& name, MessageCh ch,
                                         ZentFilter filter) = 0;
  virtual void RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch,
                                             FilterFunc filter) = 0;
  // Removes the queue and its filters. Once it returns, nothing more is put into the queue.
  virtual void UnregisterChannel(const std::string& name) = 0;

  // The source stamped into envelopes that have none.
  virtual std::string DefaultSource() const = 0;

  // Puts `prefix` before every topic subscribed or published from now on (and takes it off
  // inbound topics). Transports without topic prefixes ignore it.
  virtual void SetGlobalTopicPrefix(const std::string& prefix) { (void)prefix; }
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace vlbodvar::bus::transport
