#pragma once

// What the modem clients need of the request-response client: one exchange answered by an event
// of the other app, with the event topic subscribed around it. Kept this small so the clients
// are tested with a fake and follow the bus client as it changes.

#include <memory>
#include <stop_token>
#include <string>

#include "bus/transport/sync_client.h"
#include "bus/transport/transport.h"
#include "bus/zent_message.h"
#include "common/clock.h"
#include "common/result.h"

namespace vlbodvar::system::clients {

class Requester {
 public:
  virtual ~Requester() = default;
  // Failures are logged by the implementation only.
  virtual void AddSubscription(const std::string& topic) = 0;
  virtual void RemoveSubscription(const std::string& topic) = 0;
  // Publishes `request` and waits up to `timeout_sec` for the event on `response_topic` with
  // exactly `response_service` and `response_type` (or one naming the request as correlation).
  // A request of `stop` ends the wait at once with "request aborted".
  virtual common::Result<bus::ZentMessage> SendZentWithTopicResponse(
      const std::string& request_topic, const bus::ZentMessage& request,
      const std::string& response_topic, const std::string& response_service,
      const std::string& response_type, int timeout_sec, std::stop_token stop) = 0;
};

// The program's request-response client on the shared transport.
class SyncClientRequester final : public Requester {
 public:
  explicit SyncClientRequester(bus::transport::TransportPtr transport,
                               common::ClockPtr clock = nullptr)
      : transport_(transport),
        clock_(std::move(clock)),
        client_(bus::transport::NewSyncClientV2(std::move(transport), 20, 10, clock_)) {}

  void AddSubscription(const std::string& topic) override { client_->AddSubscription(topic); }
  void RemoveSubscription(const std::string& topic) override { client_->RemoveSubscription(topic); }
  common::Result<bus::ZentMessage> SendZentWithTopicResponse(
      const std::string& request_topic, const bus::ZentMessage& request,
      const std::string& response_topic, const std::string& response_service,
      const std::string& response_type, int timeout_sec, std::stop_token stop) override {
    // A client of its own: its abort ends this exchange and no other.
    auto client = bus::transport::NewSyncClientV2(transport_, 20, 10, clock_);
    std::stop_callback on_stop(stop, [&client] { client->Abort(); });
    return client->SendZentWithTopicResponse(request_topic, request, response_topic,
                                             response_service, response_type, timeout_sec);
  }

 private:
  bus::transport::TransportPtr transport_;
  common::ClockPtr clock_;
  std::shared_ptr<bus::transport::SyncClient> client_;
};

// Subscribes the response topic for the life of one exchange.
class ScopedSubscription {
 public:
  ScopedSubscription(Requester& requester, std::string topic)
      : requester_(requester), topic_(std::move(topic)) {
    requester_.AddSubscription(topic_);
  }
  ~ScopedSubscription() { requester_.RemoveSubscription(topic_); }
  ScopedSubscription(const ScopedSubscription&) = delete;
  ScopedSubscription& operator=(const ScopedSubscription&) = delete;

 private:
  Requester& requester_;
  std::string topic_;
};

// An answer matched by correlation can be another app's error report; only the expected event
// carries a report.
inline common::Error CheckAnswerType(const bus::ZentMessage& answer, const std::string& expected) {
  if (answer.Type == expected) return {};
  return common::Errorf("unexpected answer of type {} instead of {}", answer.Type, expected);
}

}  // namespace vlbodvar::system::clients
