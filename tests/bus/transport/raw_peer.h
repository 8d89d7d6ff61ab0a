/*
 * Wraps one libmosquitto client so tests can send and see the exact bytes that travel through the
 * broker. The constructor connects and starts the library's network thread. That thread's
 * callbacks record the connection result, count subscription acknowledgements and queue incoming
 * messages, all under one mutex and condition variable that the calling thread waits on. Subscribe
 * blocks until the acknowledgement count rises past the value it read before sending. Next pops
 * the oldest queued message, or returns empty after its timeout.
 */
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vlbodvar::testing {

// A bare libmosquitto client on the test broker: publishes exact bytes and records what it
// receives, so tests see the wire form without going through the transport.
class RawPeer {
 public:
  struct Received {
    std::string topic;
    std::string payload;
  };

  explicit RawPeer(int port) {
    mosquitto_lib_init();
    // The peer passes itself as the user pointer, and every callback below casts it back to reach
    // the shared state.
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int rc) {
      auto* peer = static_cast<RawPeer*>(self);
      std::lock_guard lock(peer->mutex_);
      // A refused connection leaves connected_ false; the constructor's wait then runs to its full
      // timeout.
      peer->connected_ = rc == 0;
      peer->cv_.notify_all();
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      auto* peer = static_cast<RawPeer*>(self);
      std::lock_guard lock(peer->mutex_);
      // Only a count is kept, not which subscription was acknowledged; Subscribe compares it with
      // the count it read before sending.
      ++peer->subacks_;
      peer->cv_.notify_all();
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* peer = static_cast<RawPeer*>(self);
      std::lock_guard lock(peer->mutex_);
      // The payload is copied with its explicit length, so zero bytes inside it are kept.
      peer->received_.push_back({m->topic, std::string(static_cast<const char*>(m->payload),
                                                       static_cast<size_t>(m->payloadlen))});
      peer->cv_.notify_all();
    });
    mosquitto_connect(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
    std::unique_lock lock(mutex_);
    // The constructor does not fail when no connection comes within 30 seconds; callers check
    // connected() instead.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return connected_; });
  }
  ~RawPeer() {
    mosquitto_disconnect(client_);
    // The network thread is stopped after disconnecting and before destroying, so no callback runs
    // against a destroyed client.
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }

  // Subscribes and waits for the broker's acknowledgement.
  bool Subscribe(const std::string& topic) {
    // The count is read before subscribing, so an acknowledgement that arrives before the wait
    // starts still counts.
    int before = 0;
    {
      std::lock_guard lock(mutex_);
      before = subacks_;
    }
    // QoS 1, the same level Publish uses.
    if (mosquitto_subscribe(client_, nullptr, topic.c_str(), 1) != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return subacks_ > before; });
  }

  bool Publish(const std::string& topic, const std::string& payload) {
    return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, false) == MOSQ_ERR_SUCCESS;
  }

  std::optional<Received> Next(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // Messages come out in arrival order, and each one is returned only once.
    if (!cv_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
    Received r = std::move(received_.front());
    received_.pop_front();
    return r;
  }

 private:
  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  int subacks_ = 0;
  std::deque<Received> received_;
};

}  // namespace vlbodvar::testing
