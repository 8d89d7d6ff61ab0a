#pragma once

#include <string>

#include "common/error.h"

namespace vlbodvar::internal::routing {

// Checks a timezone name against the system's IANA time zone database (the compiled zone files
// under /usr/share/zoneinfo): the name must lead to a well-formed zone file. "", "UTC" and "Local"
// are always valid; a name containing ".." or starting with "/" or "\" is refused before any
// file is touched ("time: invalid location name"); an unknown name gives
// "unknown time zone <name>".
common::Error LookupTimezone(const std::string& name);

}  // namespace vlbodvar::internal::routing
