#pragma once

// Zent topic addresses: "key:value" segments joined by "/", e.g.
// "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1", optionally behind a global prefix.

#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace vlbodvar::bus {

struct Address {
  std::string GlobalPrefix;     // first segment without ":"
  std::string PayloadType;      // "pt": "j1" (JSON), "j1c1" (compressed JSON)
  std::string MsgType;          // "mt": "cmd", "evt", "rsp"
  std::string ResourceType;     // "rt": "app", "ad", "cloud", "dev", "discovery"
  std::string ResourceName;     // "rn"
  std::string ResourceAddress;  // first "ad"
  std::string ServiceName;      // "sv" (device topics)
  std::string ServiceAddress;   // "ad" after "sv"

  // The topic text. An empty PayloadType is set to "j1" on this address first. The segments
  // written depend on ResourceType: five for "app", "ad" and "cloud", seven for "dev", three for
  // "discovery", none (empty text) for anything else. A value of "+" or "#" is written alone as
  // an MQTT wildcard.
  std::string Serialize();

  bool operator==(const Address&) const = default;
};

// Parses a topic. Fails with "Incorrectly formatted address" when a segment other than the
// first is not exactly "key:value" (empty segments included). Unknown keys are ignored, later
// keys overwrite earlier ones, and no segment is required.
common::Result<Address> NewAddressFromString(std::string_view topic);

// Puts `prefix` in front of `topic`: directly when the topic starts with "/", else with a "/"
// between when the prefix is not blank. Empty topics stay empty.
std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic);

// Splits a topic at its first segment containing "pt:" into (prefix, rest); both are empty when
// no segment does.
std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic);

// MQTT wildcard match: "+" matches one segment, "#" everything from its place on (including
// nothing).
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

}  // namespace vlbodvar::bus
