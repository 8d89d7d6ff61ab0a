/*
 * Converts between topic text and Address by splitting at "/" and handling each "key:value"
 * segment. It also offers helpers to add or strip a global prefix and to match MQTT-style routes.
 * Split keeps empty pieces, which lets parsing reject empty segments and keeps wildcard matching
 * aligned segment by segment.
 */
#include "bus/address.h"

#include <vector>

#include "common/text.h"

namespace vlbodvar::bus {
namespace {

// Empty pieces are kept: "a//b" gives three parts and "" gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

void AppendComponent(std::string& out, std::string_view key, const std::string& value) {
  if (!out.empty()) out += '/';
  if (value == "+" || value == "#") {
    out += value;
    return;
  }
  out += key;
  out += ':';
  out += value;
}

}  // namespace

common::Result<Address> NewAddressFromString(std::string_view topic) {
  Address addr;
  const auto segments = Split(topic, '/');
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    const size_t colon = segment.find(':');
    // Only the first segment may lack a colon; "gp/pt:j1" sets GlobalPrefix to "gp".
    if (colon == std::string_view::npos && i == 0) {
      addr.GlobalPrefix = std::string(segment);
      continue;
    }
    if (colon == std::string_view::npos || segment.find(':', colon + 1) != std::string_view::npos) {
      return common::Error("Incorrectly formatted address");
    }
    const std::string_view key = segment.substr(0, colon);
    std::string value(segment.substr(colon + 1));
    // An "ad" goes to ResourceAddress until an "sv" has been seen, then to ServiceAddress, so
    // segment order decides which field it fills.
    if (key == "pt") {
      addr.PayloadType = std::move(value);
    } else if (key == "mt") {
      addr.MsgType = std::move(value);
    } else if (key == "rt") {
      addr.ResourceType = std::move(value);
    } else if (key == "rn") {
      addr.ResourceName = std::move(value);
    } else if (key == "sv") {
      addr.ServiceName = std::move(value);
    } else if (key == "ad") {
      (addr.ServiceName.empty() ? addr.ResourceAddress : addr.ServiceAddress) = std::move(value);
    }
  }
  return addr;
}

std::string Address::Serialize() {
  if (PayloadType.empty()) PayloadType = "j1";
  std::string out;
  const bool resource = ResourceType == "app" || ResourceType == "ad" || ResourceType == "cloud";
  const bool device = ResourceType == "dev";
  if (resource || device || ResourceType == "discovery") {
    AppendComponent(out, "pt", PayloadType);
    AppendComponent(out, "mt", MsgType);
    AppendComponent(out, "rt", ResourceType);
  }
  if (resource || device) {
    AppendComponent(out, "rn", ResourceName);
    AppendComponent(out, "ad", ResourceAddress);
  }
  if (device) {
    AppendComponent(out, "sv", ServiceName);
    AppendComponent(out, "ad", ServiceAddress);
  }
  // With a ResourceType outside the handled ones, out is empty here, so a prefix "gp" gives "gp/".
  if (!GlobalPrefix.empty()) return GlobalPrefix + "/" + out;
  return out;
}

std::string AddGlobalPrefixToTopic(std::string_view prefix, std::string_view topic) {
  if (topic.empty()) return std::string();
  // A topic starting with "/" gets the prefix even when it is blank; otherwise a blank prefix
  // leaves the topic unchanged. With prefix "gp", both "/pt:j1" and "pt:j1" give "gp/pt:j1".
  if (topic.front() == '/') return std::string(prefix) + std::string(topic);
  if (!common::TrimSpace(prefix).empty()) return std::string(prefix) + "/" + std::string(topic);
  return std::string(topic);
}

std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic) {
  const auto segments = Split(topic, '/');
  for (size_t i = 0; i < segments.size(); ++i) {
    // The match may be anywhere in the segment. "gp/sub/pt:j1/mt:evt" splits into ("gp/sub",
    // "pt:j1/mt:evt"); a topic starting with "pt:" gets an empty prefix.
    if (segments[i].find("pt:") != std::string_view::npos) {
      return {Join(segments, 0, i), Join(segments, i, segments.size())};
    }
  }
  return {};
}

bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  const auto r = Split(route, '/');
  const auto t = Split(topic, '/');
  size_t i = 0;
  for (;; ++i) {
    // Route "a/+/#" against "a/b": "a" matches, "+" takes "b", then the topic runs out at i=2
    // where r[2] is "#", so true. Route "a/b" against "a/b/c" ends with 2 != 3, so false.
    if (i == r.size()) return i == t.size();
    if (i == t.size()) return r[i] == "#";
    if (r[i] == "#") return true;
    if (r[i] != "+" && r[i] != t[i]) return false;
  }
}

}  // namespace vlbodvar::bus
