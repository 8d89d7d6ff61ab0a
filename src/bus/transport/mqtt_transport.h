#pragma once

// The process's single connection to the local MQTT broker (libmosquitto, threaded loop).
//
// Inbound: every message is parsed once into a bus::Message and offered to each registered
// queue that is interested in it, one message at a time in arrival order, waiting at most the
// queue timeout (10 s) for a full queue. Outbound: envelopes are encoded by the payload type of
// their address ("j1" JSON, "j1c1" gzip-compressed JSON) and published with QoS `pub_qos`,
// never retained; the default source is stamped into envelopes that have none.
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
#include "bus/zent_message.h"
#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/result.h"
#include "bus/transport/transport.h"

struct mosquitto;
struct mosquitto_message;

namespace vlbodvar::bus::transport {

// Called for every inbound message before the queues; the envelope is null for raw payloads.
using MessageHandler = std::function<void(const std::string& topic, const Address& addr,
                                          const ZentMessage* msg, std::string_view payload)>;

// Sleeps between the connection attempts of Start; replaceable so tests need not wait.
using SleepFunc = std::function<void(std::chrono::seconds)>;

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

// gzip (RFC 1952) coder for the "j1c1" payload type.
class MsgCompressor {
 public:
  // One gzip stream at the best compression level. Serialised by a mutex.
  common::Result<std::string> Compress(std::string_view data);
  // Reads the gzip stream (concatenated members included) to the end.
  common::Result<std::string> Decompress(std::string_view data) const;

 private:
  std::mutex mutex_;
  std::string buffer_;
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
  void SetGlobalTopicPrefix(const std::string& prefix);
  std::string GlobalTopicPrefix() const;
  void SetMessageHandler(MessageHandler handler);
  void SetReceiveChTimeout(std::chrono::seconds timeout);
  void SetStartAutoRetryCount(int count);
  void SetCertDir(const std::string& path);
  void SetSyncPublishTimeout(std::chrono::milliseconds timeout);
  // Replaces the wait between failed start attempts (default: an interruptible sleep that Stop
  // cuts short).
  void SetStartRetrySleep(SleepFunc sleep);

  // The libmosquitto client and its options.
  struct mosquitto* Client() const {
    return client_;
  }
  const MqttOptions& Options() const { return options_; }

  // Connects: at most `startFailRetryCount - 1` attempts (9 with the default 10), each awaited
  // up to the connect timeout, with waits of i*i seconds after failed attempt i. Returns the
  // last connection error. Once connected, the client reconnects by itself. Stop during Start
  // ends the loop early with the last error.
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

  // Adds or replaces the queue under `name`. Waits while a message is being dispatched.
  void RegisterChannel(const std::string& name, MessageCh ch) override;
  void RegisterChannelWithFilter(const std::string& name, MessageCh ch, ZentFilter filter) override;
  void RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch,
                                             FilterFunc filter) override;
  // Removes the queue and its filters. Once it returns, nothing more is put into the queue.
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

 private:
  struct Channel {
    MessageCh ch;
    std::optional<ZentFilter> filter;
    FilterFunc filter_func;
  };
  // Acknowledgements of subscribe, unsubscribe and publish requests, by message id. An
  // acknowledgement may arrive before its waiter looks for it, so recent ones are kept (bounded).
  class AckBook {
   public:
    void Complete(int mid, common::Error error);
    // The outcome of `mid`, waiting up to `timeout`; nullopt on time-out.
    std::optional<common::Error> Wait(int mid, std::chrono::milliseconds timeout);

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, common::Error> done_;
    std::deque<int> order_;
  };

  static void OnConnect(struct mosquitto* client, void* self, int rc);
  static void OnDisconnect(struct mosquitto* client, void* self, int rc);
  static void OnMessage(struct mosquitto* client, void* self, const struct mosquitto_message* m);
  static void OnSubscribe(struct mosquitto* client, void* self, int mid, int count,
                          const int* granted);
  static void OnUnsubscribe(struct mosquitto* client, void* self, int mid);
  static void OnPublish(struct mosquitto* client, void* self, int mid);

  void HandleConnect(int rc);
  void HandleDisconnect(int rc);
  void HandleSubscribe(int mid, int count, const int* granted);
  void HandlePublish(int mid);
  void Dispatch(const struct mosquitto_message* m);
  void Deliver(const Message& message, const ZentMessage* msg);
  bool Interested(const Channel& channel, const std::string& topic, const Address& addr,
                  const ZentMessage* msg) const;
  void Resubscribe();

  common::Error ConnectOnce();
  common::Error UnsubscribeFullTopic(const std::string& full_topic);
  common::Result<std::string> Encode(const std::string& payload_type, const ZentMessage& msg);
  void StampSource(ZentMessage& msg) const;
  std::string PublishTopic(const std::string& topic) const;
  common::Error PublishBytes(const std::string& topic, std::string_view payload, int* mid);
  common::Error AwaitPublish(int mid);

  struct mosquitto* client_ = nullptr;
  MessageHandler msg_handler_;  // guarded by channel_reg_mux_
  uint8_t sub_qos_;
  uint8_t pub_qos_;
  std::map<std::string, uint8_t> subs_;      // guarded by subs_table_mutex_
  std::map<std::string, Channel> channels_;  // guarded by channel_reg_mux_
  mutable std::shared_mutex global_topic_prefix_mux_;
  std::string global_topic_prefix_;
  mutable std::shared_mutex default_source_lock_;
  std::string default_source_;
  std::atomic<int> start_fail_retry_count_{10};
  std::string cert_dir_;
  MqttOptions options_;
  common::Error options_error_;  // the broker URI could not be read
  std::atomic<int64_t> receive_ch_timeout_ms_{10000};
  std::atomic<int64_t> sync_publish_timeout_ms_{5000};
  // Guards the queue maps; held during the whole dispatch of one message.
  mutable std::mutex channel_reg_mux_;
  // Serialises Subscribe and Unsubscribe; never taken by the loop thread, which must stay free
  // to deliver the acknowledgements they wait for.
  std::mutex sub_mutex_;
  // Guards subs_ for short copies and updates (also from the loop thread).
  mutable std::mutex subs_table_mutex_;
  MsgCompressor compressor_;

  AckBook sub_acks_;
  AckBook unsub_acks_;
  AckBook pub_acks_;

  // Connection state and the start loop.
  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  bool connected_ = false;
  bool loop_running_ = false;  // the client's own thread runs (after a successful start)
  bool starting_ = false;
  bool stopping_ = false;
  int connack_rc_ = -1;  // CONNACK of the current start attempt; -1 while none came
  bool protocol_fallback_ = false;
  SleepFunc start_retry_sleep_;
  std::set<int> resubscribe_mids_;  // loop thread only
  int in_flight_publishes_ = 0;
};

// Builds a transport (not connected) with the runtime's defaults: retry count 10, queue timeout
// 10 s, synchronous publish wait 5 s.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& broker_uri,
                                                const std::string& client_id,
                                                const std::string& username,
                                                const std::string& password, bool clean_session,
                                                uint8_t sub_qos, uint8_t pub_qos);

}  // namespace vlbodvar::bus::transport
