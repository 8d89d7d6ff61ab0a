#include "bus/transport/mqtt_transport.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/logger.h"

namespace vlbodvar::bus::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr seconds kSubscribeTimeout{20};
constexpr milliseconds kStopQuiesce{250};
// How often the start loop looks at the socket while it waits for the CONNACK.
constexpr int kStartLoopSliceMs = 100;
// Recent acknowledgements kept for waiters that look for them after they arrived.
constexpr size_t kAckBookSize = 1024;
constexpr int kGrantedFailure = 0x80;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// The text of a libmosquitto return code; `saved_errno` is errno right after the call.
std::string MosqErrorText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
  return mosquitto_strerror(rc);
}

common::Error MosqError(int rc, int saved_errno) {
  return common::Error(MosqErrorText(rc, saved_errno));
}

std::string_view TrimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

std::string WithoutSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') out += c;
  }
  return out;
}

// "tcp://host:port", "mqtt://host:port", "host:port" or "host"; "[v6]:port" for IPv6.
common::Error ParseBrokerUri(const std::string& uri, std::string& host, int& port) {
  std::string_view rest = TrimSpace(uri);
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (name != "tcp" && name != "mqtt") {
      return common::Errorf("unsupported broker scheme {:?} in {:?}", std::string(name), uri);
    }
    rest.remove_prefix(scheme + 3);
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    rest = rest.substr(0, slash);
  }
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return common::Errorf("invalid broker address {:?}", uri);
    host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = std::string(rest.substr(0, colon));
    port_text = rest.substr(colon + 1);
  } else {
    host = std::string(rest);
  }
  if (host.empty()) return common::Errorf("invalid broker address {:?}", uri);
  port = 1883;
  if (!port_text.empty()) {
    int value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || value > 65535) {
        return common::Errorf("invalid broker port in {:?}", uri);
      }
      value = value * 10 + (c - '0');
    }
    if (value <= 0 || value > 65535) return common::Errorf("invalid broker port in {:?}", uri);
    port = value;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Acknowledgements

void MqttTransport::AckBook::Complete(int mid, common::Error error) {
  std::lock_guard lock(mutex_);
  if (done_.find(mid) == done_.end()) order_.push_back(mid);
  done_[mid] = std::move(error);
  while (order_.size() > kAckBookSize) {
    done_.erase(order_.front());
    order_.pop_front();
  }
  cv_.notify_all();
}

std::optional<common::Error> MqttTransport::AckBook::Wait(int mid, milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return done_.count(mid) != 0; })) return std::nullopt;
  common::Error error = done_[mid];
  done_.erase(mid);
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (*it == mid) {
      order_.erase(it);
      break;
    }
  }
  return error;
}

// ---------------------------------------------------------------------------------------------
// Construction and settings

MqttTransport::MqttTransport(const std::string& broker_uri, const std::string& client_id,
                             const std::string& username, const std::string& password,
                             bool clean_session, uint8_t sub_qos, uint8_t pub_qos)
    : sub_qos_(sub_qos), pub_qos_(pub_qos) {
  InitLibrary();
  options_.BrokerUri = broker_uri;
  options_.ClientId = client_id;
  options_.Username = username;
  options_.Password = password;
  options_.CleanSession = clean_session;
  options_error_ = ParseBrokerUri(broker_uri, options_.Host, options_.Port);

  client_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), clean_session, this);
  if (client_ == nullptr) {
    // Only an empty client id with a persistent session, or no memory.
    options_error_ = common::Errorf("cannot create the MQTT client: {}", std::strerror(errno));
    return;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_reconnect_delay_set(client_, 1,
                                static_cast<unsigned>(options_.MaxReconnectInterval.count()), true);
  if (!username.empty()) {
    mosquitto_username_pw_set(client_, username.c_str(),
                              password.empty() ? nullptr : password.c_str());
  }
  mosquitto_connect_callback_set(client_, &MqttTransport::OnConnect);
  mosquitto_disconnect_callback_set(client_, &MqttTransport::OnDisconnect);
  mosquitto_message_callback_set(client_, &MqttTransport::OnMessage);
  mosquitto_subscribe_callback_set(client_, &MqttTransport::OnSubscribe);
  mosquitto_unsubscribe_callback_set(client_, &MqttTransport::OnUnsubscribe);
  mosquitto_publish_callback_set(client_, &MqttTransport::OnPublish);
}

MqttTransport::~MqttTransport() {
  Disconnect(milliseconds(0));
  if (client_ != nullptr) mosquitto_destroy(client_);
}

void MqttTransport::SetDefaultSource(const std::string& source) {
  std::unique_lock lock(default_source_lock_);
  default_source_ = source;
}

std::string MqttTransport::DefaultSource() const {
  std::shared_lock lock(default_source_lock_);
  return default_source_;
}

void MqttTransport::SetGlobalTopicPrefix(const std::string& prefix) {
  std::unique_lock lock(global_topic_prefix_mux_);
  global_topic_prefix_ = prefix;
}

std::string MqttTransport::GlobalTopicPrefix() const {
  std::shared_lock lock(global_topic_prefix_mux_);
  return global_topic_prefix_;
}

void MqttTransport::SetMessageHandler(MessageHandler handler) {
  std::lock_guard lock(channel_reg_mux_);
  msg_handler_ = std::move(handler);
}

void MqttTransport::SetReceiveChTimeout(seconds timeout) {
  receive_ch_timeout_ms_ = std::chrono::duration_cast<milliseconds>(timeout).count();
}

void MqttTransport::SetStartAutoRetryCount(int count) {
  start_fail_retry_count_ = count;
}

void MqttTransport::SetCertDir(const std::string& path) {
  std::lock_guard lock(state_mutex_);
  cert_dir_ = path;
}

void MqttTransport::SetSyncPublishTimeout(milliseconds timeout) {
  sync_publish_timeout_ms_ = timeout.count();
}

void MqttTransport::SetStartRetrySleep(SleepFunc sleep) {
  std::lock_guard lock(state_mutex_);
  start_retry_sleep_ = std::move(sleep);
}

// ---------------------------------------------------------------------------------------------
// Connection

common::Error MqttTransport::Start() {
  log::Info("<MqttAd> Connecting to MQTT broker ");
  SleepFunc sleep;
  {
    std::lock_guard lock(state_mutex_);
    if (loop_running_) return {};
    starting_ = true;
    stopping_ = false;
    sleep = start_retry_sleep_;
  }
  common::Error last;
  const int count = start_fail_retry_count_;
  for (int i = 1; i < count; ++i) {
    last = ConnectOnce();
    if (!last) break;
    const int wait = i * i;
    log::Info(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", wait),
              {{"error", last}});
    if (sleep) {
      sleep(seconds(wait));
    } else {
      std::unique_lock lock(state_mutex_);
      state_cv_.wait_for(lock, seconds(wait), [&] { return stopping_; });
    }
    std::lock_guard lock(state_mutex_);
    if (stopping_) break;
  }
  if (count <= 1) last = common::Error("no connection attempt allowed");

  std::lock_guard lock(state_mutex_);
  starting_ = false;
  state_cv_.notify_all();
  return last;
}

// One connection attempt, driven on this thread until the CONNACK; on success the client's own
// thread takes over (and from then on reconnects by itself).
common::Error MqttTransport::ConnectOnce() {
  if (options_error_) return options_error_;
  for (;;) {
    {
      std::lock_guard lock(state_mutex_);
      if (stopping_) return common::Error("stopped while connecting");
      connack_rc_ = -1;
    }
    int rc = mosquitto_connect_async(client_, options_.Host.c_str(), options_.Port,
                                     static_cast<int>(options_.KeepAlive.count()));
    if (rc != MOSQ_ERR_SUCCESS) return MosqError(rc, errno);

    const auto deadline = steady_clock::now() + options_.ConnectTimeout;
    common::Error error;
    bool retry_with_fallback = false;
    for (;;) {
      rc = mosquitto_loop(client_, kStartLoopSliceMs, 1);
      const int saved_errno = errno;
      std::unique_lock lock(state_mutex_);
      if (connack_rc_ == 0) {
        // Connected: hand the connection to the client's thread.
        lock.unlock();
        const int start_rc = mosquitto_loop_start(client_);
        if (start_rc != MOSQ_ERR_SUCCESS) {
          error = MosqError(start_rc, errno);
          break;
        }
        lock.lock();
        loop_running_ = true;
        return {};
      }
      if (connack_rc_ > 0) {
        if (connack_rc_ == CONNACK_REFUSED_PROTOCOL_VERSION && !protocol_fallback_) {
          retry_with_fallback = true;
        } else {
          error = common::Error(mosquitto_connack_string(connack_rc_));
        }
        break;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        error = MosqError(rc, saved_errno);
        break;
      }
      if (stopping_) {
        error = common::Error("stopped while connecting");
        break;
      }
      if (steady_clock::now() >= deadline) {
        error = common::Error("connection timed out");
        break;
      }
    }
    mosquitto_disconnect(client_);
    // Let the client close the socket and forget the attempt.
    mosquitto_loop(client_, 0, 1);
    if (!retry_with_fallback) return error;
    // The broker refused MQTT 3.1.1: try again at once with 3.1.
    std::lock_guard lock(state_mutex_);
    protocol_fallback_ = true;
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
  }
}

void MqttTransport::Stop() {
  Disconnect(kStopQuiesce);
}

void MqttTransport::Disconnect(milliseconds quiesce) {
  std::unique_lock lock(state_mutex_);
  stopping_ = true;
  state_cv_.notify_all();
  state_cv_.wait(lock, [&] { return !starting_; });
  if (!loop_running_) return;
  state_cv_.wait_for(lock, quiesce, [&] { return in_flight_publishes_ <= 0; });
  lock.unlock();
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  lock.lock();
  loop_running_ = false;
  connected_ = false;
}

bool MqttTransport::IsConnected() const {
  std::lock_guard lock(state_mutex_);
  return connected_;
}

void MqttTransport::OnConnect(struct mosquitto*, void* self, int rc) {
  static_cast<MqttTransport*>(self)->HandleConnect(rc);
}

void MqttTransport::OnDisconnect(struct mosquitto*, void* self, int rc) {
  static_cast<MqttTransport*>(self)->HandleDisconnect(rc);
}

void MqttTransport::HandleConnect(int rc) {
  bool fall_back = false;
  {
    std::lock_guard lock(state_mutex_);
    connack_rc_ = rc;
    if (rc == 0) connected_ = true;
    if (rc == CONNACK_REFUSED_PROTOCOL_VERSION && !protocol_fallback_ && loop_running_) {
      protocol_fallback_ = true;
      fall_back = true;
    }
    state_cv_.notify_all();
  }
  if (fall_back) {
    // The client's thread reconnects by itself, now with MQTT 3.1.
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
    return;
  }
  if (rc != 0) {
    log::Error("<MqttAd> Connection refused by MQTT broker .",
               {{"error", mosquitto_connack_string(rc)}});
    return;
  }
  log::Info("<MqttAd> Connection established with MQTT broker .");
  Resubscribe();
}

// Restores the whole subscription table on a new connection. Runs on the client's thread, so it
// cannot wait for the acknowledgement (that thread delivers it); HandleSubscribe logs refusals.
void MqttTransport::Resubscribe() {
  std::map<uint8_t, std::vector<std::string>> by_qos;
  {
    std::lock_guard lock(subs_table_mutex_);
    for (const auto& [topic, qos] : subs_) by_qos[qos].push_back(topic);
  }
  for (const auto& [qos, topics] : by_qos) {
    std::vector<char*> names;
    names.reserve(topics.size());
    for (const auto& topic : topics) names.push_back(const_cast<char*>(topic.c_str()));
    int mid = 0;
    const int rc = mosquitto_subscribe_multiple(client_, &mid, static_cast<int>(names.size()),
                                                names.data(), qos, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      log::Error("Can't subscribe. Error :", {{"error", MosqErrorText(rc, errno)}});
      continue;
    }
    resubscribe_mids_.insert(mid);
  }
}

void MqttTransport::HandleDisconnect(int rc) {
  bool report = false;
  {
    std::lock_guard lock(state_mutex_);
    connected_ = false;
    // Failed start attempts are reported by the start loop.
    report = loop_running_ && !stopping_;
    state_cv_.notify_all();
  }
  if (rc != 0 && report) {
    log::Error(fmt::format("<MqttAd> Connection lost with MQTT broker . Error : {}",
                           mosquitto_strerror(rc)));
  }
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

void MqttTransport::OnSubscribe(struct mosquitto*, void* self, int mid, int count,
                                const int* granted) {
  static_cast<MqttTransport*>(self)->HandleSubscribe(mid, count, granted);
}

void MqttTransport::OnUnsubscribe(struct mosquitto*, void* self, int mid) {
  static_cast<MqttTransport*>(self)->unsub_acks_.Complete(mid, {});
}

void MqttTransport::HandleSubscribe(int mid, int count, const int* granted) {
  common::Error error;
  for (int i = 0; i < count; ++i) {
    if (granted[i] >= kGrantedFailure) {
      error = common::Error("subscription refused by the broker");
      break;
    }
  }
  if (resubscribe_mids_.erase(mid) != 0) {
    if (error) log::Error("Can't subscribe. Error :", {{"error", error}});
    return;
  }
  sub_acks_.Complete(mid, error);
}

common::Error MqttTransport::Subscribe(const std::string& topic) {
  if (TrimSpace(topic).empty()) return {};
  std::lock_guard lock(sub_mutex_);
  const std::string full = AddGlobalPrefixToTopic(GlobalTopicPrefix(), topic);
  log::Debug("<MqttAd> Subscribing to topic:" + full);
  int mid = 0;
  const int rc = mosquitto_subscribe(client_, &mid, full.c_str(), sub_qos_);
  common::Error error;
  if (rc != MOSQ_ERR_SUCCESS) {
    error = MosqError(rc, errno);
  } else {
    auto outcome = sub_acks_.Wait(mid, kSubscribeTimeout);
    if (!outcome) {
      log::Error("<MqttAd> Subscribe operation timed out");
      return common::Error("subscribe timed out");
    }
    error = *outcome;
  }
  if (error) {
    log::Error("<MqttAd> Can't subscribe. Error :", {{"error", error}});
    return error;
  }
  std::lock_guard table_lock(subs_table_mutex_);
  subs_[full] = sub_qos_;
  return {};
}

common::Error MqttTransport::Unsubscribe(const std::string& topic) {
  if (topic.empty()) return {};
  std::lock_guard lock(sub_mutex_);
  return UnsubscribeFullTopic(AddGlobalPrefixToTopic(GlobalTopicPrefix(), topic));
}

// Under sub_mutex_.
common::Error MqttTransport::UnsubscribeFullTopic(const std::string& full) {
  log::Debug("<MqttAd> Unsubscribing from topic:" + full);
  int mid = 0;
  const int rc = mosquitto_unsubscribe(client_, &mid, full.c_str());
  if (rc != MOSQ_ERR_SUCCESS) return MosqError(rc, errno);
  auto outcome = unsub_acks_.Wait(mid, kSubscribeTimeout);
  if (!outcome) {
    log::Error("<MqttAd> Unsubscribe operation timed out");
    return common::Error("unsubscribe timed out");
  }
  if (*outcome) return *outcome;
  std::lock_guard table_lock(subs_table_mutex_);
  subs_.erase(full);
  return {};
}

void MqttTransport::UnsubscribeAll() {
  std::vector<std::string> topics;
  {
    std::lock_guard lock(sub_mutex_);
    std::lock_guard table_lock(subs_table_mutex_);
    for (const auto& entry : subs_) topics.push_back(entry.first);
  }
  for (const auto& topic : topics) {
    common::Error error;
    {
      std::lock_guard lock(sub_mutex_);
      error = UnsubscribeFullTopic(topic);
    }
    if (error) {
      log::Error(common::Error::Wrap("unsubscribing from topic", error).Message(),
                 {{"topic", topic}});
    }
  }
}

std::map<std::string, uint8_t> MqttTransport::Subscriptions() const {
  std::lock_guard lock(subs_table_mutex_);
  return subs_;
}

// ---------------------------------------------------------------------------------------------
// Inbound queues

void MqttTransport::RegisterChannel(const std::string& name, MessageCh ch) {
  std::lock_guard lock(channel_reg_mux_);
  channels_[name] = Channel{std::move(ch), std::nullopt, nullptr};
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name, MessageCh ch,
                                              ZentFilter filter) {
  std::lock_guard lock(channel_reg_mux_);
  channels_[name] = Channel{std::move(ch), std::move(filter), nullptr};
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch,
                                                  FilterFunc filter) {
  std::lock_guard lock(channel_reg_mux_);
  channels_[name] = Channel{std::move(ch), std::nullopt, std::move(filter)};
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  std::lock_guard lock(channel_reg_mux_);
  channels_.erase(name);
}

size_t MqttTransport::ChannelCount() const {
  std::lock_guard lock(channel_reg_mux_);
  return channels_.size();
}

// ---------------------------------------------------------------------------------------------
// Inbound dispatch

void MqttTransport::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* transport = static_cast<MqttTransport*>(self);
  // A failure while reading or handing out one message must not end the client's thread.
  try {
    transport->Dispatch(m);
  } catch (const std::exception& e) {
    log::Error("<MqttAd> onMessage CRASHED with error :", {{"error", e.what()}});
  } catch (...) {
    log::Error("<MqttAd> onMessage CRASHED with error :", {{"error", "unknown exception"}});
  }
}

void MqttTransport::Dispatch(const struct mosquitto_message* m) {
  std::string topic = m->topic != nullptr ? m->topic : "";
  const std::string_view payload(static_cast<const char*>(m->payload),
                                 m->payload != nullptr ? static_cast<size_t>(m->payloadlen) : 0);
  if (log::Enabled(log::Level::kTrace)) log::Trace("<MqttAd> New msg from TOPIC: " + topic);

  if (!WithoutSpace(GlobalTopicPrefix()).empty()) {
    topic = DetachGlobalPrefixFromTopic(topic).second;
  }
  auto parsed = NewAddressFromString(topic);
  if (!parsed.ok()) {
    log::Error("<MqttAd> Error processing address :", {{"error", parsed.error()}});
    return;
  }
  auto addr = std::make_shared<const Address>(std::move(parsed).value());

  bool has_handler = false;
  {
    std::lock_guard lock(channel_reg_mux_);
    has_handler = static_cast<bool>(msg_handler_);
  }

  std::shared_ptr<const ZentMessage> envelope;
  const bool zent = addr->PayloadType == "j1" || addr->PayloadType == "j1c1";
  if (zent) {
    ReadResult read;
    if (addr->PayloadType == "j1") {
      read = NewMessageFromBytes(payload);
    } else {
      auto plain = compressor_.Decompress(payload);
      if (plain.ok()) {
        read = NewMessageFromBytes(plain.value());
      } else {
        read.error = plain.error();
      }
    }
    if (!read.message && !read.error) read.error = common::Error("no envelope in payload");
    if (read.error && (!read.message || has_handler)) {
      if (log::Enabled(log::Level::kTrace)) log::Trace(std::string(payload));
      log::Error("<MqttAd> Error processing payload :", {{"error", read.error}});
      return;
    }
    envelope = std::make_shared<const ZentMessage>(std::move(*read.message));
  } else if (log::Enabled(log::Level::kTrace)) {
    log::Trace("<MqttAd> Unknown binary payload :" + addr->PayloadType);
  }

  Message message;
  message.Topic = topic;
  message.Addr = addr;
  message.Payload = envelope;
  if (!zent) message.RawPayload = std::string(payload);

  std::lock_guard lock(channel_reg_mux_);
  if (msg_handler_) msg_handler_(topic, *addr, envelope.get(), payload);
  Deliver(message, envelope.get());
}

// Under channel_reg_mux_.
void MqttTransport::Deliver(const Message& message, const ZentMessage* msg) {
  const milliseconds timeout(receive_ch_timeout_ms_.load());
  for (const auto& [name, channel] : channels_) {
    if (!Interested(channel, message.Topic, *message.Addr, msg)) continue;
    if (channel.ch->Put(message, timeout)) continue;
    if (channel.ch->Closed()) continue;
    log::Info(fmt::format("<MqttAd> Channel is not read for {}",
                          std::chrono::duration_cast<seconds>(timeout).count()),
              {{"channel", name}});
  }
}

bool MqttTransport::Interested(const Channel& channel, const std::string& topic,
                               const Address& addr, const ZentMessage* msg) const {
  if (channel.filter_func) {
    try {
      return channel.filter_func(topic, addr, msg);
    } catch (const std::exception& e) {
      log::Error("<MqttAd> Filter CRASHED with error :", {{"error", e.what()}});
    } catch (...) {
      log::Error("<MqttAd> Filter CRASHED with error :", {{"error", "unknown exception"}});
    }
    return false;
  }
  if (channel.filter) {
    const ZentFilter& filter = *channel.filter;
    if (!RouteIncludesTopic(filter.Topic, topic)) return false;
    if (msg == nullptr) return true;
    return (filter.Service == "*" || filter.Service == msg->Service) &&
           (filter.Interface == "*" || filter.Interface == msg->Type);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Publishing

void MqttTransport::StampSource(ZentMessage& msg) const {
  if (!msg.Source.empty()) return;
  std::shared_lock lock(default_source_lock_);
  msg.Source = default_source_;
}

std::string MqttTransport::PublishTopic(const std::string& topic) const {
  const std::string prefix = GlobalTopicPrefix();
  if (WithoutSpace(prefix).empty()) return topic;
  return AddGlobalPrefixToTopic(prefix, topic);
}

common::Result<std::string> MqttTransport::Encode(const std::string& payload_type,
                                                  const ZentMessage& msg) {
  if (payload_type == "j1") return msg.SerializeToJson();
  if (payload_type == "j1c1") {
    auto json = msg.SerializeToJson();
    if (!json.ok()) return json.error();
    return compressor_.Compress(json.value());
  }
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace("<MqttAd> Publish - unknown binary payload :" + payload_type);
  }
  return std::string();
}

void MqttTransport::OnPublish(struct mosquitto*, void* self, int mid) {
  static_cast<MqttTransport*>(self)->HandlePublish(mid);
}

void MqttTransport::HandlePublish(int mid) {
  {
    std::lock_guard lock(state_mutex_);
    if (in_flight_publishes_ > 0) --in_flight_publishes_;
    state_cv_.notify_all();
  }
  pub_acks_.Complete(mid, {});
}

common::Error MqttTransport::PublishBytes(const std::string& topic, std::string_view payload,
                                          int* mid) {
  if (log::Enabled(log::Level::kTrace)) log::Trace("<MqttAd> Publishing msg to topic:" + topic);
  {
    std::lock_guard lock(state_mutex_);
    ++in_flight_publishes_;
  }
  const int rc = mosquitto_publish(client_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), pub_qos_, false);
  if (rc == MOSQ_ERR_SUCCESS) return {};
  const int saved_errno = errno;
  {
    std::lock_guard lock(state_mutex_);
    if (in_flight_publishes_ > 0) --in_flight_publishes_;
    state_cv_.notify_all();
  }
  return MosqError(rc, saved_errno);
}

common::Error MqttTransport::AwaitPublish(int mid) {
  auto outcome = pub_acks_.Wait(mid, milliseconds(sync_publish_timeout_ms_.load()));
  if (!outcome) return common::Error("publish timed out");
  return *outcome;
}

common::Error MqttTransport::Publish(Address& addr, ZentMessage& msg) {
  StampSource(msg);
  if (addr.PayloadType.empty()) addr.PayloadType = "j1";
  auto bytes = Encode(addr.PayloadType, msg);
  if (!bytes.ok()) return bytes.error();
  const std::string topic = PublishTopic(addr.Serialize());
  // Fire and forget: the client reconnects and the caller has nothing to do about a failure.
  if (auto error = PublishBytes(topic, bytes.value(), nullptr)) {
    log::Debug("<MqttAd> Publish failed", {{"topic", topic}, {"error", error}});
  }
  return {};
}

common::Error MqttTransport::PublishToTopic(const std::string& topic, ZentMessage& msg) {
  StampSource(msg);
  auto addr = NewAddressFromString(topic);
  auto bytes = Encode(addr.ok() && addr->PayloadType == "j1c1" ? "j1c1" : "j1", msg);
  if (!bytes.ok()) return bytes.error();
  return PublishBytes(PublishTopic(topic), bytes.value(), nullptr);
}

common::Error MqttTransport::RespondToRequest(const ZentMessage& request, ZentMessage& response) {
  if (request.ResponseToTopic.empty()) return common::Error("empty response topic");
  return PublishToTopic(request.ResponseToTopic, response);
}

common::Error MqttTransport::PublishSync(Address& addr, ZentMessage& msg) {
  StampSource(msg);
  if (addr.PayloadType.empty()) addr.PayloadType = "j1";
  auto bytes = Encode(addr.PayloadType, msg);
  if (!bytes.ok()) return bytes.error();
  int mid = 0;
  if (auto error = PublishBytes(PublishTopic(addr.Serialize()), bytes.value(), &mid)) {
    return error;
  }
  return AwaitPublish(mid);
}

common::Error MqttTransport::PublishRaw(const std::string& topic, std::string_view payload) {
  return PublishBytes(topic, payload, nullptr);
}

common::Error MqttTransport::PublishRawSync(const std::string& topic, std::string_view payload) {
  int mid = 0;
  if (auto error = PublishBytes(topic, payload, &mid)) return error;
  return AwaitPublish(mid);
}

std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& broker_uri,
                                                const std::string& client_id,
                                                const std::string& username,
                                                const std::string& password, bool clean_session,
                                                uint8_t sub_qos, uint8_t pub_qos) {
  return std::make_shared<MqttTransport>(broker_uri, client_id, username, password, clean_session,
                                         sub_qos, pub_qos);
}

}  // namespace vlbodvar::bus::transport
