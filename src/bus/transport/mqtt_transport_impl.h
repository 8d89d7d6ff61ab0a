#pragma once

// Internal to the transport: the libmosquitto client and the transport's state. Only the
// transport's own source files include this.

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bus/transport/ack_book.h"
#include "bus/transport/mqtt_transport.h"
#include "bus/transport/msg_compressor.h"
#include "common/clock.h"
#include "common/result.h"

namespace vlbodvar::bus::transport {

// The text of a libmosquitto return code; `saved_errno` is errno right after the call.
std::string MosqErrorText(int rc, int saved_errno);
common::Error MosqError(int rc, int saved_errno);

class MqttTransport::Impl {
 public:
  Impl(const std::string& broker_uri, const std::string& client_id, const std::string& username,
       const std::string& password, bool clean_session, uint8_t sub_qos, uint8_t pub_qos);
  ~Impl();

  // Settings (mqtt_transport.cpp).
  void SetDefaultSource(const std::string& source);
  std::string DefaultSource() const;
  void SetGlobalTopicPrefix(const std::string& prefix);
  std::string GlobalTopicPrefix() const;
  void SetClock(common::ClockPtr clock);

  // Connection and start retries (mqtt_connection.cpp).
  common::Error Start();
  void Disconnect(std::chrono::milliseconds quiesce);
  bool IsConnected() const;

  // Subscriptions (mqtt_subscriptions.cpp).
  common::Error Subscribe(const std::string& topic);
  common::Error Unsubscribe(const std::string& topic);
  void UnsubscribeAll();
  std::map<std::string, uint8_t> Subscriptions() const;

  // Queue registry and inbound dispatch (mqtt_dispatch.cpp).
  void SetMessageHandler(MessageHandler handler);
  void Register(const std::string& name, MessageCh ch, std::optional<ZentFilter> filter,
                FilterFunc filter_func);
  void Unregister(const std::string& name);
  size_t ChannelCount() const;

  // Publishing (mqtt_publish.cpp).
  common::Error Publish(Address& addr, ZentMessage& msg);
  common::Error PublishToTopic(const std::string& topic, ZentMessage& msg);
  common::Error PublishSync(Address& addr, ZentMessage& msg);
  common::Error PublishRaw(const std::string& topic, std::string_view payload);
  common::Error PublishRawSync(const std::string& topic, std::string_view payload);

  MqttOptions options_;
  std::atomic<int> start_fail_retry_count_{10};
  std::atomic<int64_t> receive_ch_timeout_ms_{10000};
  std::atomic<int64_t> sync_publish_timeout_ms_{5000};
  std::string cert_dir_;  // recorded only: no TLS is configured

 private:
  // One registered queue. `offer_mutex` is held while a message is offered to this queue only,
  // so registering and unregistering other queues never waits for a full one.
  struct Channel {
    std::string name;
    MessageCh ch;
    std::optional<ZentFilter> filter;
    FilterFunc filter_func;
    std::mutex offer_mutex;
    bool removed = false;  // guarded by offer_mutex
  };
  using ChannelList = std::vector<std::shared_ptr<Channel>>;  // ordered by name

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
  void Resubscribe();
  common::Error ConnectOnce(const common::Clock& clock);

  void Dispatch(const struct mosquitto_message* m);
  // The envelope of a Zent payload; null (after logging why) when the message is to be dropped.
  std::shared_ptr<const ZentMessage> ReadEnvelope(const std::string& topic,
                                                  const std::string& payload_type,
                                                  std::string_view payload, bool has_handler);
  void Offer(const ChannelList& channels, const Message& message);
  static bool Interested(const Channel& channel, const std::string& topic, const Address& addr,
                         const ZentMessage* msg);
  static void Retire(Channel& channel);

  common::Error UnsubscribeFullTopic(const std::string& full_topic);

  common::Result<std::string> Encode(std::string_view payload_type, const ZentMessage& msg);
  void StampSource(ZentMessage& msg) const;
  std::string PublishTopic(const std::string& topic) const;
  common::Error PublishBytes(const std::string& topic, std::string_view payload, int* mid);
  common::Error AwaitPublish(int mid);
  // MOSQ_ERR_NO_CONN until the broker has accepted the connection, else what `call` returns.
  template <typename Call>
  int WhenConnected(Call call) const {
    return connected_.load() ? call() : MOSQ_ERR_NO_CONN;
  }

  struct mosquitto* client_ = nullptr;
  uint8_t sub_qos_;
  uint8_t pub_qos_;
  common::Error options_error_;  // the broker URI could not be read

  mutable std::shared_mutex global_topic_prefix_mux_;
  std::string global_topic_prefix_;
  // True when the prefix holds anything but white space; read without the lock per message.
  std::atomic<bool> has_global_prefix_{false};
  mutable std::shared_mutex default_source_lock_;
  std::string default_source_;

  // Queue registry: replaced as a whole on every change, so a dispatch takes one snapshot.
  mutable std::mutex registry_mutex_;
  std::shared_ptr<const ChannelList> channels_ = std::make_shared<const ChannelList>();
  std::shared_ptr<const MessageHandler> msg_handler_;

  // Serialises Subscribe and Unsubscribe; never taken by the loop thread, which must stay free
  // to deliver the acknowledgements they wait for.
  std::mutex sub_mutex_;
  // Guards subs_ for short copies and updates (also from the loop thread).
  mutable std::mutex subs_table_mutex_;
  std::map<std::string, uint8_t> subs_;
  std::set<int> resubscribe_mids_;  // loop thread only

  MsgCompressor compressor_;
  AckBook sub_acks_;
  AckBook unsub_acks_;
  AckBook pub_acks_;
  // Synchronous publications waiting; acknowledgements are only kept while there are any.
  std::atomic<int> sync_publishers_{0};
  std::atomic<int> in_flight_publishes_{0};

  // Connection state and the start loop.
  mutable std::mutex state_mutex_;
  std::condition_variable state_cv_;
  common::ClockPtr clock_;
  std::stop_source start_stop_;  // replaced by every Start; Disconnect requests the stop
  // Set by the broker's CONNACK, cleared when the connection ends. Publications and
  // (un)subscriptions wait for it: while a connection is being made, libmosquitto has a socket
  // but may not have queued the CONNECT yet, and a packet written first makes the broker drop
  // the connection. Read without the lock on every publication.
  std::atomic<bool> connected_{false};
  bool loop_running_ = false;  // the client's own thread runs (after a successful start)
  bool starting_ = false;
  std::atomic<bool> stopping_{false};
  int connack_rc_ = -1;  // CONNACK of the current start attempt; -1 while none came
  bool protocol_fallback_ = false;
};

}  // namespace vlbodvar::bus::transport
