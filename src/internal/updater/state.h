#pragma once

// The updater's stored state, updater.json: the versions last announced, when the last
// notification check and automatic update ended, and the packages the updater installed.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace vlbodvar::internal::updater {

inline constexpr const char* kStateFileName = "updater.json";
// How a date that never happened is stored.
inline constexpr const char* kZeroDate = "0001-01-01T00:00:00Z";

struct StorageData {
  // Package name -> version last announced by an "available_updates" notification.
  std::map<std::string, std::string> KnownVersions;  // "known_versions"
  // Empty: never.
  std::optional<std::chrono::system_clock::time_point> LastNotifyDate;  // "last_notify_date"
  std::optional<std::chrono::system_clock::time_point> LastUpdateDate;  // "last_update_date"
  // Packages this updater installed and has not removed since; stored as name -> {}.
  std::set<std::string> InstalledApps;  // "installed_apps"
};

// Dates are RFC 3339 in local time with nanoseconds and the zone offset.
common::Json ToJson(const StorageData& data);
// A date that cannot be read, or lies outside what the clock can hold, reads as never.
common::Error FromJson(const common::Json& json, StorageData& data);

}  // namespace vlbodvar::internal::updater
