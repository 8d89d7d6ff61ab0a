/*
 * Implements the requester interface without a network. SendZentWithTopicResponse records an
 * Exchange, including a snapshot of the open subscriptions and whether the stop token can be
 * stopped, then calls the answer set for that exact request topic outside the lock. Subscriptions
 * are kept as a list that may hold duplicates.
 */
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "bus/zent_message.h"
#include "system/clients/requester.h"

namespace vlbodvar::testing {

// Answers modem requests from a script keyed by request topic and records every exchange and
// every subscription change. An unscripted request times out.
class FakeModemRequester final : public system::clients::Requester {
 public:
  using Answer = std::function<common::Result<bus::ZentMessage>(const bus::ZentMessage& request)>;

  // One request as sent, with the response routing and timeout it asked for.
  struct Exchange {
    std::string request_topic;
    bus::ZentMessage request;
    std::string response_topic;
    std::string response_service;
    std::string response_type;
    int timeout_sec = 0;
    // Subscriptions open while the request was out.
    std::vector<std::string> subscribed;
    // Whether a stop could end the wait.
    bool stoppable = false;
  };

  void SetAnswer(const std::string& request_topic, Answer answer) {
    std::lock_guard lock(mutex_);
    // A later answer for the same topic replaces the earlier one. An answer is reused for every
    // request to its topic, not consumed.
    answers_[request_topic] = std::move(answer);
  }
  // Answers with an event of the given type, service and value.
  void AnswerWith(const std::string& request_topic, bus::ZentMessage answer) {
    // The same message is returned for every request, whatever the request holds.
    SetAnswer(request_topic, [answer](const bus::ZentMessage&) { return answer; });
  }

  void AddSubscription(const std::string& topic) override {
    std::lock_guard lock(mutex_);
    subscribed_.push_back(topic);
  }
  void RemoveSubscription(const std::string& topic) override {
    std::lock_guard lock(mutex_);
    // Drops only the first matching entry, so each add needs its own remove.
    for (auto it = subscribed_.begin(); it != subscribed_.end(); ++it) {
      if (*it == topic) {
        subscribed_.erase(it);
        break;
      }
    }
  }
  common::Result<bus::ZentMessage> SendZentWithTopicResponse(
      const std::string& request_topic, const bus::ZentMessage& request,
      const std::string& response_topic, const std::string& response_service,
      const std::string& response_type, int timeout_sec, std::stop_token stop) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      exchanges_.push_back(Exchange{request_topic, request, response_topic, response_service,
                                    response_type, timeout_sec, subscribed_, stop.stop_possible()});
      auto it = answers_.find(request_topic);
      if (it != answers_.end()) answer = it->second;
    }
    // Fails at once without waiting timeout_sec, and the exchange stays recorded. The stop token
    // is never waited on.
    if (!answer) return common::Error("request timed out");
    // Runs without the lock, so an answer may call back into this fake.
    return answer(request);
  }

  std::vector<Exchange> Exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }
  std::vector<std::string> OpenSubscriptions() const {
    std::lock_guard lock(mutex_);
    return subscribed_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Exchange> exchanges_;
  std::vector<std::string> subscribed_;
};

}  // namespace vlbodvar::testing
