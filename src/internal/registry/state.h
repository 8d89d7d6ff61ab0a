#pragma once

// The registry's stored state, update_registry.json: the last manifest and when it arrived.

#include <chrono>
#include <memory>
#include <optional>

#include "common/error.h"
#include "common/json.h"
#include "internal/registry/manifest.h"

namespace vlbodvar::internal::registry {

inline constexpr const char* kStateFileName = "update_registry.json";

struct StorageData {
  // Null before the first manifest arrives. Replaced as a whole, never changed in place, so a
  // reader holding it keeps a consistent manifest.
  std::shared_ptr<const registry::Manifest> Manifest;  // "manifest"
  // When the manifest arrived; empty (written as the zero time) before the first one.
  std::optional<std::chrono::system_clock::time_point> Date;  // "date"
};

// The zero time as stored before the first manifest.
inline constexpr const char* kZeroDate = "0001-01-01T00:00:00Z";

// "date" is RFC 3339 in local time with nanoseconds and the zone offset.
common::Json ToJson(const StorageData& data);
// A "date" that cannot be read, or lies outside what the clock can hold, reads as no date (a
// manifest that is always stale).
common::Error FromJson(const common::Json& json, StorageData& data);

}  // namespace vlbodvar::internal::registry
