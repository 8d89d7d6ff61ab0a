/*
 * Builds and configures the libmosquitto client behind MqttTransport, and forwards each public
 * call to Impl, whose dispatch, publish and subscription code is shown alongside. The constructor
 * initialises the library once per process and parses the broker URI into the options. It then
 * creates the client with the Impl as user data and installs callbacks that lead back into Impl's
 * static handlers. The default source and the global prefix sit under shared mutexes, so the loop
 * thread and publishers can read them together. Stop is Disconnect with a 250 ms grace.
 */
#include "bus/transport/mqtt_transport.h"

#include <mqtt_protocol.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "bus/transport/broker_uri.h"
#include "bus/transport/mqtt_transport_impl.h"
#include "common/text.h"

namespace vlbodvar::bus::transport {
namespace {

using std::chrono::milliseconds;

// mosquitto_lib_init is process-wide. call_once keeps concurrent constructors from running it
// twice.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// MOSQ_ERR_ERRNO means the cause is in errno. Callers pass errno as saved right after the failing
// call, since later calls may overwrite it.
std::string MosqErrorText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
  return mosquitto_strerror(rc);
}

common::Error MosqError(int rc, int saved_errno) {
  return common::Error(MosqErrorText(rc, saved_errno));
}

// ---------------------------------------------------------------------------------------------
// The client and its settings

MqttTransport::Impl::Impl(const std::string& broker_uri, const std::string& client_id,
                          const std::string& username, const std::string& password,
                          bool clean_session, uint8_t sub_qos, uint8_t pub_qos)
    : sub_qos_(sub_qos), pub_qos_(pub_qos), clock_(std::make_shared<common::SystemClock>()) {
  InitLibrary();
  options_.BrokerUri = broker_uri;
  options_.ClientId = client_id;
  options_.Username = username;
  options_.Password = password;
  options_.CleanSession = clean_session;
  // A bad URI does not throw. Its error is kept in options_error_, and Host and Port keep their
  // defaults (port 1883).
  if (auto endpoint = ParseBrokerUri(broker_uri); endpoint.ok()) {
    options_.Host = endpoint->host;
    options_.Port = endpoint->port;
  } else {
    options_error_ = endpoint.error();
  }

  // An empty id is passed as null so that libmosquitto generates one. `this` becomes the user data
  // that each callback casts back to Impl.
  client_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), clean_session, this);
  if (client_ == nullptr) {
    // Only an empty client id with a persistent session, or no memory.
    options_error_ = common::Errorf("cannot create the MQTT client: {}", std::strerror(errno));
    return;
  }
  // MQTT 3.1.1 has no way to tell the broker the largest packet this client accepts (that is an
  // MQTT 5 property), so oversized messages are dropped when they arrive (Dispatch).
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  // Reconnection delays start at 1 s and grow with exponential backoff, capped at
  // MaxReconnectInterval (600 s by default).
  mosquitto_reconnect_delay_set(client_, 1,
                                static_cast<unsigned>(options_.MaxReconnectInterval.count()), true);
  if (!username.empty()) {
    // An empty password is passed as null, so only the username is sent.
    mosquitto_username_pw_set(client_, username.c_str(),
                              password.empty() ? nullptr : password.c_str());
  }
  mosquitto_connect_callback_set(client_, &Impl::OnConnect);
  mosquitto_disconnect_callback_set(client_, &Impl::OnDisconnect);
  mosquitto_message_callback_set(client_, &Impl::OnMessage);
  mosquitto_subscribe_callback_set(client_, &Impl::OnSubscribe);
  mosquitto_unsubscribe_callback_set(client_, &Impl::OnUnsubscribe);
  mosquitto_publish_callback_set(client_, &Impl::OnPublish);
}

MqttTransport::Impl::~Impl() {
  // A zero grace period: the connection is closed and the loop is stopped before mosquitto_destroy
  // frees the client that the loop thread uses.
  Disconnect(milliseconds(0));
  if (client_ != nullptr) mosquitto_destroy(client_);
}

void MqttTransport::Impl::SetDefaultSource(const std::string& source) {
  std::unique_lock lock(default_source_lock_);
  default_source_ = source;
}

std::string MqttTransport::Impl::DefaultSource() const {
  std::shared_lock lock(default_source_lock_);
  return default_source_;
}

void MqttTransport::Impl::SetGlobalTopicPrefix(const std::string& prefix) {
  std::unique_lock lock(global_topic_prefix_mux_);
  global_topic_prefix_ = prefix;
  // A prefix made only of whitespace counts as no prefix for Dispatch and PublishTopic, but the
  // string itself is stored as given.
  has_global_prefix_ = !common::RemoveSpace(prefix).empty();
}

std::string MqttTransport::Impl::GlobalTopicPrefix() const {
  std::shared_lock lock(global_topic_prefix_mux_);
  return global_topic_prefix_;
}

void MqttTransport::Impl::SetClock(common::ClockPtr clock) {
  std::lock_guard lock(state_mutex_);
  // Set under state_mutex_, the same lock HandlePublish takes to notify state_cv_.
  clock_ = common::OrSystemClock(std::move(clock));
}

// ---------------------------------------------------------------------------------------------
// The public face: everything is the client's.

MqttTransport::MqttTransport(const std::string& broker_uri, const std::string& client_id,
                             const std::string& username, const std::string& password,
                             bool clean_session, uint8_t sub_qos, uint8_t pub_qos)
    : impl_(std::make_unique<Impl>(broker_uri, client_id, username, password, clean_session,
                                   sub_qos, pub_qos)) {}

// Defaulted here, where Impl is a complete type, as std::unique_ptr<Impl> requires.
MqttTransport::~MqttTransport() = default;

void MqttTransport::SetDefaultSource(const std::string& source) {
  impl_->SetDefaultSource(source);
}
std::string MqttTransport::DefaultSource() const {
  return impl_->DefaultSource();
}
void MqttTransport::SetGlobalTopicPrefix(const std::string& prefix) {
  impl_->SetGlobalTopicPrefix(prefix);
}
std::string MqttTransport::GlobalTopicPrefix() const {
  return impl_->GlobalTopicPrefix();
}
void MqttTransport::SetMessageHandler(MessageHandler handler) {
  impl_->SetMessageHandler(std::move(handler));
}
void MqttTransport::SetReceiveChTimeout(std::chrono::seconds timeout) {
  // Stored in milliseconds for Offer: 10 s becomes 10000.
  impl_->receive_ch_timeout_ms_ = std::chrono::duration_cast<milliseconds>(timeout).count();
}
void MqttTransport::SetStartAutoRetryCount(int count) {
  impl_->start_fail_retry_count_ = count;
}
void MqttTransport::SetCertDir(const std::string& path) {
  // Kept for the record: no TLS is configured by the transport.
  impl_->cert_dir_ = path;
}
void MqttTransport::SetSyncPublishTimeout(milliseconds timeout) {
  impl_->sync_publish_timeout_ms_ = timeout.count();
}
void MqttTransport::SetClock(common::ClockPtr clock) {
  impl_->SetClock(std::move(clock));
}
// The reference points into Impl, so it is valid for as long as the transport lives.
const MqttOptions& MqttTransport::Options() const {
  return impl_->options_;
}

common::Error MqttTransport::Start() {
  return impl_->Start();
}
void MqttTransport::Stop() {
  impl_->Disconnect(milliseconds(250));
}
void MqttTransport::Disconnect(milliseconds quiesce) {
  impl_->Disconnect(quiesce);
}
bool MqttTransport::IsConnected() const {
  return impl_->IsConnected();
}

common::Error MqttTransport::Subscribe(const std::string& topic) {
  return impl_->Subscribe(topic);
}
common::Error MqttTransport::Unsubscribe(const std::string& topic) {
  return impl_->Unsubscribe(topic);
}
void MqttTransport::UnsubscribeAll() {
  impl_->UnsubscribeAll();
}
std::map<std::string, uint8_t> MqttTransport::Subscriptions() const {
  return impl_->Subscriptions();
}

void MqttTransport::RegisterChannel(const std::string& name, MessageCh ch) {
  impl_->Register(name, std::move(ch), std::nullopt, nullptr);
}
void MqttTransport::RegisterChannelWithFilter(const std::string& name, MessageCh ch,
                                              ZentFilter filter) {
  impl_->Register(name, std::move(ch), std::move(filter), nullptr);
}
void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch,
                                                  FilterFunc filter) {
  impl_->Register(name, std::move(ch), std::nullopt, std::move(filter));
}
void MqttTransport::UnregisterChannel(const std::string& name) {
  impl_->Unregister(name);
}
size_t MqttTransport::ChannelCount() const {
  return impl_->ChannelCount();
}

common::Error MqttTransport::Publish(Address& addr, ZentMessage& msg) {
  return impl_->Publish(addr, msg);
}
common::Error MqttTransport::PublishToTopic(const std::string& topic, ZentMessage& msg) {
  return impl_->PublishToTopic(topic, msg);
}
common::Error MqttTransport::RespondToRequest(const ZentMessage& request, ZentMessage& response) {
  // An empty ResponseToTopic is rejected before anything else, so the default source is not
  // stamped into `response`.
  if (request.ResponseToTopic.empty()) return common::Error("empty response topic");
  return impl_->PublishToTopic(request.ResponseToTopic, response);
}
common::Error MqttTransport::PublishSync(Address& addr, ZentMessage& msg) {
  return impl_->PublishSync(addr, msg);
}
common::Error MqttTransport::PublishRaw(const std::string& topic, std::string_view payload) {
  return impl_->PublishRaw(topic, payload);
}
common::Error MqttTransport::PublishRawSync(const std::string& topic, std::string_view payload) {
  return impl_->PublishRawSync(topic, payload);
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
