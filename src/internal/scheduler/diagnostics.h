#pragma once

#include <cstdint>
#include <string>

#include "bus/zent_message.h"
#include "common/result.h"

namespace vlbodvar::internal::scheduler {

// The cloud relay's description of itself, as its diagnostics answer carries it.
struct SkyRelayDiagnostics {
  std::string AppState;
  std::string ConnectionState;
  std::string Env;
  int64_t BackendVersion = 0;
  std::string SiteId;
  std::string SiteType;
  std::string HubId;
};

// Decodes the answer's value, taken as JSON whatever value type it declares; keys match without
// regard to case.
common::Result<SkyRelayDiagnostics> DecodeDiagnostics(const bus::ZentMessage& answer);

}  // namespace vlbodvar::internal::scheduler
