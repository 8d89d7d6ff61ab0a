#pragma once

// One inbound message as the transport hands it to consumers.

#include <memory>
#include <string>

#include "bus/address.h"
#include "bus/zent_message.h"

namespace vlbodvar::bus {

// The address and envelope are shared, read-only, by every consumer that receives the message.
struct Message {
  std::string Topic;                           // without the global prefix, when one is configured
  std::shared_ptr<const Address> Addr;         // the topic parsed as a Zent address
  std::shared_ptr<const ZentMessage> Payload;  // the envelope, for Zent payload types; may be null
  std::string RawPayload;                      // the payload as received, for other payload types
};

}  // namespace vlbodvar::bus
