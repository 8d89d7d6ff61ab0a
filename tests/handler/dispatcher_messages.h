// Messages and topics the dispatcher's tests send and look for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bus/message.h"
#include "bus/zent_message.h"
#include "common/json.h"
#include "common/result.h"

namespace vlbodvar::handler::test {

// Inbound stamps this topic on every request it builds, so each routed request looks as if it came
// in on the daemon's own command topic.
inline constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
inline constexpr const char* kRspTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
// The tests count this log text to see that a request was dropped because another operation
// already held the lock.
inline constexpr const char* kSkipped = "Another operation is already running . Message skipped";

// The local API tests compare whole command lines, element by element, against these two restart
// commands.
inline const std::vector<std::string> kRestartBroker{"sudo", "/bin/systemctl", "restart",
                                                     "mosquitto"};
inline const std::vector<std::string> kRestartCore{"sudo", "/usr/bin/svc", "-t",
                                                   "/etc/service/tolvan"};

// A request as it arrives on the daemon's command topic.
inline bus::Message Inbound(const bus::ZentMessage& payload) {
  bus::Message message;
  message.Topic = kCommandTopic;
  message.Payload = std::make_shared<const bus::ZentMessage>(payload);
  return message;
}

// An empty resp_to leaves the message with no response topic; other tests use such requests to see
// answers go to the event topic.
inline bus::ZentMessage Null(const std::string& type, const std::string& resp_to = "") {
  bus::ZentMessage m = bus::NewNullMessage(type, "vlbodvar");
  m.ResponseToTopic = resp_to;
  return m;
}

inline bus::ZentMessage AppCtrl(const std::string& app, const std::string& op,
                                bool blocking = false, const std::string& resp_to = "") {
  bus::ZentMessage m =
      bus::NewStrMapMessage("cmd.app.ctrl", "vlbodvar", bus::StrMap{{"app", app}, {"op", op}});
  // The property's value is empty; the batch test uses a request carrying it as one that asks to
  // wait for the lock.
  if (blocking) m.WithProperty("blocking_op", "");
  m.ResponseToTopic = resp_to;
  return m;
}

// The answer's value as a peer reads it off the wire.
inline common::Result<common::Json> WireValue(const bus::ZentMessage& message) {
  // Serializing and then parsing again means the test checks what a peer would decode, not the
  // value in memory; the first failure is returned as the error.
  auto bytes = message.SerializeToJson();
  if (!bytes.ok()) return bytes.error();
  bus::ReadResult read = bus::NewMessageFromBytes(*bytes);
  if (!read.message) return read.error;
  return read.message->GetObjectValue();
}

}  // namespace vlbodvar::handler::test
