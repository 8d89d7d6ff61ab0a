// Connection: the start loop with its retries, the connection callbacks and the resubscription
// after every (re)connection.

#include <mqtt_protocol.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "bus/transport/mqtt_transport_impl.h"
#include "log/logger.h"

namespace vlbodvar::bus::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How often the start loop looks at the socket while it waits for the CONNACK.
constexpr int kStartLoopSliceMs = 100;

}  // namespace

common::Error MqttTransport::Impl::Start() {
  log::Info("<MqttAd> Connecting to MQTT broker ");
  common::ClockPtr clock;
  std::stop_token stop;
  {
    std::lock_guard lock(state_mutex_);
    if (loop_running_) return {};
    starting_ = true;
    stopping_ = false;
    start_stop_ = std::stop_source();
    stop = start_stop_.get_token();
    clock = clock_;
  }
  common::Error last;
  const int count = start_fail_retry_count_;
  for (int i = 1; i < count; ++i) {
    last = ConnectOnce(*clock);
    if (!last) break;
    const int wait = i * i;
    log::Info(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", wait),
              {{"error", last}});
    // Disconnect requests the stop: the wait ends at once.
    if (!clock->SleepFor(seconds(wait), stop)) break;
  }
  if (count <= 1) last = common::Error("no connection attempt allowed");

  std::lock_guard lock(state_mutex_);
  starting_ = false;
  state_cv_.notify_all();
  return last;
}

// One connection attempt, driven on this thread until the CONNACK; on success the client's own
// thread takes over (and from then on reconnects by itself).
common::Error MqttTransport::Impl::ConnectOnce(const common::Clock& clock) {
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

    const auto deadline = clock.Monotonic() + options_.ConnectTimeout;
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
      if (clock.Monotonic() >= deadline) {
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

void MqttTransport::Impl::Disconnect(milliseconds quiesce) {
  std::unique_lock lock(state_mutex_);
  stopping_ = true;
  start_stop_.request_stop();
  state_cv_.notify_all();
  sub_acks_.WakeAll();
  state_cv_.wait(lock, [&] { return !starting_; });
  if (!loop_running_) return;
  state_cv_.wait_for(lock, quiesce, [&] { return in_flight_publishes_.load() <= 0; });
  lock.unlock();
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  lock.lock();
  loop_running_ = false;
  connected_ = false;
}

bool MqttTransport::Impl::IsConnected() const {
  std::lock_guard lock(state_mutex_);
  return connected_;
}

void MqttTransport::Impl::OnConnect(struct mosquitto*, void* self, int rc) {
  static_cast<Impl*>(self)->HandleConnect(rc);
}

void MqttTransport::Impl::OnDisconnect(struct mosquitto*, void* self, int rc) {
  static_cast<Impl*>(self)->HandleDisconnect(rc);
}

void MqttTransport::Impl::HandleConnect(int rc) {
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
void MqttTransport::Impl::Resubscribe() {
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

void MqttTransport::Impl::HandleDisconnect(int rc) {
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

}  // namespace vlbodvar::bus::transport
