// Topic parser, writer and matchers. The input is a topic, or a route and a topic separated by
// a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bus/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vlbodvar::bus;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view topic = nl == std::string_view::npos ? input : input.substr(nl + 1);
  if (nl != std::string_view::npos) {
    const std::string_view route = input.substr(0, nl);
    (void)RouteIncludesTopic(route, topic);
    if (!RouteIncludesTopic(topic, topic)) std::abort();  // every topic includes itself
    if (!RouteIncludesTopic("#", topic)) std::abort();
  }
  const auto [prefix, rest] = DetachGlobalPrefixFromTopic(topic);
  (void)AddGlobalPrefixToTopic(prefix, rest);

  auto parsed = NewAddressFromString(topic);
  if (!parsed.ok()) return 0;
  Address addr = parsed.value();
  const std::string written = addr.Serialize();
  if (addr.PayloadType.empty()) std::abort();
  // Without wildcards (written bare) and with a service for devices, what was written parses
  // back to an address that writes the same text.
  const bool wildcard =
      addr.PayloadType == "+" || addr.PayloadType == "#" || addr.MsgType == "+" ||
      addr.MsgType == "#" || addr.ResourceType == "+" || addr.ResourceType == "#" ||
      addr.ResourceName == "+" || addr.ResourceName == "#" || addr.ResourceAddress == "+" ||
      addr.ResourceAddress == "#" || addr.ServiceName == "+" || addr.ServiceName == "#" ||
      addr.ServiceAddress == "+" || addr.ServiceAddress == "#";
  if (written.empty() || written.back() == '/' || wildcard ||
      (addr.ResourceType == "dev" && addr.ServiceName.empty())) {
    return 0;
  }
  auto back = NewAddressFromString(written);
  if (!back.ok() || back.value().Serialize() != written) std::abort();
  return 0;
}
