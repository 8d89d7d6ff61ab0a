#pragma once

// The hub information file: which hub and site this is, its cloud environment and the root URL
// of the cloud API.

#include <string>

#include "common/result.h"

namespace vlbodvar::framework::hub {

// The cloud environment: "prod" or "beta".
using Environment = std::string;

inline constexpr const char* kDefaultInfoFile = "/var/lib/veltro/hub/hub.json";

struct Info {
  std::string HubID;             // "hub_id"
  std::string SiteID;            // "site_id"
  std::string SiteName;          // "site_name"
  std::string SiteType;          // "site_type"
  hub::Environment Environment;  // "environment"
  std::string CloudAPIRootURL;   // "cloud_api_root_url"

  bool operator==(const Info&) const = default;
};

// Reads and decodes the file at `path` (the default file when empty). Keys match without regard
// to case; unknown keys are ignored and missing ones leave their field empty. Nothing is cached.
common::Result<Info> LoadInfo(const std::string& path);

}  // namespace vlbodvar::framework::hub
