#pragma once

// Another app on a test broker: sends requests and collects what arrives on its topics.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/message.h"
#include "bus/transport/mqtt_transport.h"
#include "bus/uuid.h"

namespace vlbodvar::testing {

using namespace std::chrono_literals;

// A connected transport with the default source "vlbodvar", as the app under test uses it.
inline std::shared_ptr<bus::transport::MqttTransport> ConnectedTransport(const std::string& uri) {
  auto transport =
      bus::transport::NewMqttTransport(uri, "vlb-test-" + bus::NewUUID(), "", "", true, 1, 1);
  transport->SetDefaultSource("vlbodvar");
  EXPECT_FALSE(transport->Start());
  return transport;
}

class BusPeer {
 public:
  BusPeer(const std::string& uri, const std::vector<std::string>& topics)
      : transport_(bus::transport::NewMqttTransport(uri, "vlb-peer-" + bus::NewUUID(), "", "", true,
                                                    1, 1)),
        inbox_(bus::transport::NewMessageCh(10000)) {
    transport_->SetDefaultSource("tester");
    EXPECT_FALSE(transport_->Start());
    transport_->RegisterChannel("peer", inbox_);
    for (const auto& topic : topics) EXPECT_FALSE(transport_->Subscribe(topic));
  }
  ~BusPeer() { transport_->Stop(); }

  // Publishes `msg` on `topic`; returns its uid.
  std::string Send(const std::string& topic, bus::ZentMessage msg) {
    EXPECT_FALSE(transport_->PublishToTopic(topic, msg));
    return msg.UID;
  }

  // The first message (received earlier or within `timeout`) for which `match` holds; it is
  // taken out of the backlog.
  std::optional<bus::Message> Await(const std::function<bool(const bus::Message&)>& match,
                                    std::chrono::seconds timeout = 30s) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (match(*it)) {
        bus::Message found = *it;
        backlog_.erase(it);
        return found;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = inbox_->Take(100ms);
      if (!message) continue;
      if (match(*message)) return message;
      backlog_.push_back(std::move(*message));
    }
    return std::nullopt;
  }

  // The first message answering the request `uid` ("corid").
  std::optional<bus::Message> AwaitAnswer(const std::string& uid,
                                          std::chrono::seconds timeout = 30s) {
    return Await(
        [&](const bus::Message& m) { return m.Payload && m.Payload->CorrelationID == uid; },
        timeout);
  }

  // Everything that arrives on `topic` before a marker that `publisher` sends there now.
  // One client's messages on one topic keep their order, so anything `publisher` sent on the
  // topic before this call shows up in the result.
  std::vector<bus::Message> Drain(bus::transport::MqttTransport& publisher,
                                  const std::string& topic) {
    bus::ZentMessage marker = bus::NewNullMessage("test.marker", "test");
    EXPECT_FALSE(publisher.PublishToTopic(topic, marker));
    std::vector<bus::Message> before;
    auto found = Await([&](const bus::Message& m) {
      if (m.Topic != topic) return false;
      if (m.Payload && m.Payload->UID == marker.UID) return true;
      before.push_back(m);
      return false;
    });
    EXPECT_TRUE(found) << "marker never arrived on " << topic;
    // Messages already in the backlog were seen by the scan above, but stay there; drop them.
    std::vector<bus::Message> rest;
    for (auto& m : backlog_) {
      if (m.Topic != topic) rest.push_back(std::move(m));
    }
    backlog_ = std::move(rest);
    return before;
  }

  bus::transport::MqttTransport& transport() { return *transport_; }

 private:
  std::shared_ptr<bus::transport::MqttTransport> transport_;
  bus::transport::MessageCh inbox_;
  std::vector<bus::Message> backlog_;
};

}  // namespace vlbodvar::testing
