#pragma once

// Hands a message to a list of routings as the message router does, without a bus or threads:
// every routing whose voters all agree runs its handler, in list order (the router does not stop
// at the first one), and the replies come back in the same order.

#include <optional>
#include <vector>

#include "bus/message.h"
#include "bus/zent_message.h"
#include "framework/router/router.h"

namespace vlbodvar::testing {

struct Delivery {
  int taken = 0;                      // routings that took the message
  std::vector<bus::Message> replies;  // their replies, for those that gave one

  // The envelope of the first reply, if any.
  std::optional<bus::ZentMessage> FirstReply() const {
    for (const auto& reply : replies) {
      if (reply.Payload) return *reply.Payload;
    }
    return std::nullopt;
  }
};

inline Delivery Deliver(const std::vector<framework::router::Routing>& routings,
                        const bus::Message& message) {
  Delivery delivery;
  for (const auto& routing : routings) {
    bool taken = true;
    for (const auto& voter : routing.voters) taken = taken && voter->Vote(message);
    if (!taken) continue;
    ++delivery.taken;
    if (auto reply = routing.handler->Handle(message)) delivery.replies.push_back(*reply);
  }
  return delivery;
}

}  // namespace vlbodvar::testing
