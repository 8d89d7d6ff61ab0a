#pragma once

// What the cloud relay app says about itself, and the hub file written from it.

#include <cstdint>
#include <string>

#include "bus/zent_message.h"
#include "common/error.h"

namespace vlbodvar::internal::hubmanager {

struct SkyRelayDiagnostics {
  std::string AppState;
  std::string ConnectionState;
  std::string Env;  // "prod" or "beta"
  int64_t BackendVersion = 0;
  std::string SiteId;
  std::string SiteType;
  std::string HubId;

  bool operator==(const SkyRelayDiagnostics&) const = default;
};

// Decodes the answer's value in its raw JSON form, whatever its declared value type; keys match
// without regard to case. A failure may leave some fields filled.
common::Error DecodeDiagnostics(const bus::ZentMessage& answer, SkyRelayDiagnostics& out);

// The hub file's record, keys in this order.
struct HubConfigsStore {
  std::string HubId;            // "hub_id"
  std::string SiteId;           // "site_id"
  std::string SiteName;         // "site_name"
  std::string SiteType;         // "site_type"
  std::string Environment;      // "environment"
  std::string CloudApiRootUrl;  // "cloud_api_root_url"
};

// Compact JSON, all six keys always present, no trailing newline.
std::string EncodeHubConfigs(const HubConfigsStore& store);

}  // namespace vlbodvar::internal::hubmanager
