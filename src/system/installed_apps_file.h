#pragma once

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::system {

// One app that the app manager installed itself. The JSON keys are the field names.
struct InstalledAppRecord {
  std::string AppName;
  std::string AppVersion;   // the version asked for; empty when none was
  std::string AppType;      // always empty
  std::string InstanceId;   // always empty
  std::string InstalledAt;  // RFC 3339, seconds, local offset ("Z" in UTC)
  std::string UpdatedAt;    // always empty

  bool operator==(const InstalledAppRecord&) const = default;
};

// The compact JSON array of the records, keys in field order.
std::string EncodeInstalledApps(const std::vector<InstalledAppRecord>& records);

// Reads the array back: keys without regard to case, unknown keys ignored, null records and
// fields left empty; anything else that is not an array of string-valued records fails.
common::Result<std::vector<InstalledAppRecord>> DecodeInstalledApps(const std::string& text);

// The inventory file's backup: the previous good version of the file.
std::string InstalledAppsBackupPath(const std::string& path);

// Replaces the inventory file atomically (mode 0600), so a power cut leaves the old or the new
// inventory, never an empty one. The current file becomes the backup first, unless it does not
// decode: then the backup keeps the last good version.
common::Error WriteInstalledAppsFile(const std::string& path,
                                     const std::vector<InstalledAppRecord>& records);

}  // namespace vlbodvar::system
