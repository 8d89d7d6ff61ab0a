// Subscriptions: the table of subscribed topics, kept across reconnections, and the requests
// that change it (each awaited until the broker acknowledges it).

#include <cerrno>
#include <vector>

#include "bus/transport/mqtt_transport_impl.h"
#include "common/text.h"
#include "log/logger.h"

namespace vlbodvar::bus::transport {
namespace {

// This limit bounds both subscribe and unsubscribe waits.
constexpr std::chrono::seconds kSubscribeTimeout{20};
// A granted QoS of 0x80 or more is the broker's refusal.
constexpr int kGrantedFailure = 0x80;

}  // namespace

void MqttTransport::Impl::OnSubscribe(struct mosquitto*, void* self, int mid, int count,
                                      const int* granted) {
  static_cast<Impl*>(self)->HandleSubscribe(mid, count, granted);
}

void MqttTransport::Impl::OnUnsubscribe(struct mosquitto*, void* self, int mid) {
  static_cast<Impl*>(self)->unsub_acks_.Complete(mid, {});
}

// A single refused entry in `granted` fails the whole request. Mids found in resubscribe_mids_
// have no waiter in sub_acks_, so their outcome is only logged.
void MqttTransport::Impl::HandleSubscribe(int mid, int count, const int* granted) {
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

// A topic that is empty or only whitespace is skipped. sub_mutex_ serializes subscription
// requests. The table is keyed by the prefixed topic and is updated only after the broker accepts,
// so a refused topic is never recorded.
common::Error MqttTransport::Impl::Subscribe(const std::string& topic) {
  if (common::TrimSpace(topic).empty()) return {};
  std::lock_guard lock(sub_mutex_);
  const std::string full = AddGlobalPrefixToTopic(GlobalTopicPrefix(), topic);
  log::Debug("<MqttAd> Subscribing to topic:" + full);
  int mid = 0;
  const int rc =
      WhenConnected([&] { return mosquitto_subscribe(client_, &mid, full.c_str(), sub_qos_); });
  common::Error error;
  if (rc != MOSQ_ERR_SUCCESS) {
    // errno is read right after the call because MOSQ_ERR_ERRNO leaves the cause there.
    error = MosqError(rc, errno);
  } else {
    // A stop of the transport (a stop signal during the start, say) ends the wait at once.
    auto outcome = sub_acks_.Wait(mid, kSubscribeTimeout, &stopping_);
    // A stop and a timeout both leave `outcome` empty, so stopping_ is what tells them apart.
    if (!outcome && stopping_) {
      log::Info("<MqttAd> Subscribe operation ended by the transport's stop");
      return common::Error("stopped while subscribing");
    }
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

common::Error MqttTransport::Impl::Unsubscribe(const std::string& topic) {
  // Only an exactly empty topic is skipped here; a whitespace topic is sent to the broker.
  if (topic.empty()) return {};
  std::lock_guard lock(sub_mutex_);
  return UnsubscribeFullTopic(AddGlobalPrefixToTopic(GlobalTopicPrefix(), topic));
}

// Under sub_mutex_.
common::Error MqttTransport::Impl::UnsubscribeFullTopic(const std::string& full) {
  log::Debug("<MqttAd> Unsubscribing from topic:" + full);
  int mid = 0;
  const int rc = WhenConnected([&] { return mosquitto_unsubscribe(client_, &mid, full.c_str()); });
  if (rc != MOSQ_ERR_SUCCESS) return MosqError(rc, errno);
  // Unlike the subscribe wait, this wait is not cut short by a stop.
  auto outcome = unsub_acks_.Wait(mid, kSubscribeTimeout);
  if (!outcome) {
    log::Error("<MqttAd> Unsubscribe operation timed out");
    return common::Error("unsubscribe timed out");
  }
  // When the broker reports an error, the table entry is kept.
  if (*outcome) return *outcome;
  std::lock_guard table_lock(subs_table_mutex_);
  subs_.erase(full);
  return {};
}

// The keys are copied first because UnsubscribeFullTopic erases entries under subs_table_mutex_.
// sub_mutex_ is then taken separately for each topic, so other requests can interleave. A topic
// that fails stays in the table.
void MqttTransport::Impl::UnsubscribeAll() {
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

// Returns a copy of the table, taken under its lock.
std::map<std::string, uint8_t> MqttTransport::Impl::Subscriptions() const {
  std::lock_guard lock(subs_table_mutex_);
  return subs_;
}

}  // namespace vlbodvar::bus::transport
