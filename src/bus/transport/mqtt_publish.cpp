// Publishing: encoding by payload type, the default source, the topic prefix and the hand-over
// of the bytes to the client (optionally awaiting the broker's acknowledgement).

#include <cerrno>

#include "bus/transport/mqtt_transport_impl.h"
#include "common/text.h"
#include "log/logger.h"

namespace vlbodvar::bus::transport {

void MqttTransport::Impl::StampSource(ZentMessage& msg) const {
  if (!msg.Source.empty()) return;
  std::shared_lock lock(default_source_lock_);
  msg.Source = default_source_;
}

std::string MqttTransport::Impl::PublishTopic(const std::string& topic) const {
  if (!has_global_prefix_.load(std::memory_order_relaxed)) return topic;
  return AddGlobalPrefixToTopic(GlobalTopicPrefix(), topic);
}

common::Result<std::string> MqttTransport::Impl::Encode(std::string_view payload_type,
                                                        const ZentMessage& msg) {
  if (payload_type == "j1") return msg.SerializeToJson();
  if (payload_type == "j1c1") {
    auto json = msg.SerializeToJson();
    if (!json.ok()) return json.error();
    return compressor_.Compress(json.value());
  }
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace("<MqttAd> Publish - unknown binary payload :" + std::string(payload_type));
  }
  return std::string();
}

void MqttTransport::Impl::OnPublish(struct mosquitto*, void* self, int mid) {
  static_cast<Impl*>(self)->HandlePublish(mid);
}

void MqttTransport::Impl::HandlePublish(int mid) {
  in_flight_publishes_.fetch_sub(1);
  if (stopping_.load()) {
    // A stop may be waiting for the last publications to leave.
    std::lock_guard lock(state_mutex_);
    state_cv_.notify_all();
  }
  if (sync_publishers_.load() > 0) pub_acks_.Complete(mid, {});
}

common::Error MqttTransport::Impl::PublishBytes(const std::string& topic, std::string_view payload,
                                                int* mid) {
  if (log::Enabled(log::Level::kTrace)) log::Trace("<MqttAd> Publishing msg to topic:" + topic);
  in_flight_publishes_.fetch_add(1);
  const int rc = WhenConnected([&] {
    return mosquitto_publish(client_, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), pub_qos_, false);
  });
  if (rc == MOSQ_ERR_SUCCESS) return {};
  const int saved_errno = errno;
  in_flight_publishes_.fetch_sub(1);
  return MosqError(rc, saved_errno);
}

common::Error MqttTransport::Impl::AwaitPublish(int mid) {
  auto outcome = pub_acks_.Wait(mid, std::chrono::milliseconds(sync_publish_timeout_ms_.load()));
  if (!outcome) return common::Error("publish timed out");
  return *outcome;
}

common::Error MqttTransport::Impl::Publish(Address& addr, ZentMessage& msg) {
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

common::Error MqttTransport::Impl::PublishToTopic(const std::string& topic, ZentMessage& msg) {
  StampSource(msg);
  // Only a "j1c1" address is compressed; most topics are told apart without parsing them.
  bool compressed = false;
  if (topic.find("pt:j1c1") != std::string::npos) {
    auto addr = NewAddressFromString(topic);
    compressed = addr.ok() && addr->PayloadType == "j1c1";
  }
  auto bytes = Encode(compressed ? "j1c1" : "j1", msg);
  if (!bytes.ok()) return bytes.error();
  return PublishBytes(PublishTopic(topic), bytes.value(), nullptr);
}

// Counts a synchronous publisher for its whole call, so its acknowledgement is kept even when it
// arrives before the publisher looks for it.
struct SyncPublisherScope {
  explicit SyncPublisherScope(std::atomic<int>& count) : count_(count) { ++count_; }
  ~SyncPublisherScope() { --count_; }
  SyncPublisherScope(const SyncPublisherScope&) = delete;
  SyncPublisherScope& operator=(const SyncPublisherScope&) = delete;
  std::atomic<int>& count_;
};

common::Error MqttTransport::Impl::PublishSync(Address& addr, ZentMessage& msg) {
  StampSource(msg);
  if (addr.PayloadType.empty()) addr.PayloadType = "j1";
  auto bytes = Encode(addr.PayloadType, msg);
  if (!bytes.ok()) return bytes.error();
  SyncPublisherScope scope(sync_publishers_);
  int mid = 0;
  if (auto error = PublishBytes(PublishTopic(addr.Serialize()), bytes.value(), &mid)) {
    return error;
  }
  return AwaitPublish(mid);
}

common::Error MqttTransport::Impl::PublishRaw(const std::string& topic, std::string_view payload) {
  return PublishBytes(topic, payload, nullptr);
}

common::Error MqttTransport::Impl::PublishRawSync(const std::string& topic,
                                                  std::string_view payload) {
  SyncPublisherScope scope(sync_publishers_);
  int mid = 0;
  if (auto error = PublishBytes(topic, payload, &mid)) return error;
  return AwaitPublish(mid);
}

}  // namespace vlbodvar::bus::transport
