#include "internal/routing/timezone_lookup.h"

#include <date/tz.h>

namespace vlbodvar::internal::routing {

common::Error LookupTimezone(const std::string& name) {
  if (name.empty() || name == "UTC" || name == "Local") return {};
  if (name.find("..") != std::string::npos || name.front() == '/' || name.front() == '\\') {
    return common::Error("time: invalid location name");
  }
  try {
    date::locate_zone(name);
  } catch (const std::exception&) {
    return common::Errorf("unknown time zone {}", name);
  }
  return {};
}

}  // namespace vlbodvar::internal::routing
