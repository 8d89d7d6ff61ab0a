#pragma once

// Who this hub is: its identifier, site and cloud environment. Asked of the cloud relay app
// once; when the relay does not answer, read from the hub information file instead.

#include <memory>
#include <stop_token>

#include "bus/transport/transport.h"
#include "common/result.h"
#include "framework/hub/info.h"
#include "internal/config/service.h"

namespace vlbodvar::internal::scheduler {

inline constexpr const char* kDiagnosticsRequestType = "cmd.skyrelay.get_diagnostics";
inline constexpr const char* kSkyRelayService = "skyrelay";
inline constexpr const char* kSkyRelayCommandTopic = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
inline constexpr const char* kOwnResponseTopic = "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:1";
inline constexpr int kDiagnosticsTimeoutSec = 5;

class Hub {
 public:
  virtual ~Hub() = default;
  // The hub's information. The first success is kept for the life of the process; until then
  // every call asks again (and may wait for the relay's answer time). A request of `stop` ends
  // that wait at once with an error; nothing is read from the file or kept then.
  virtual common::Result<framework::hub::Info> Info(std::stop_token stop = {}) = 0;
};

using HubPtr = std::shared_ptr<Hub>;

// `settings` must outlive the result.
HubPtr NewHub(bus::transport::TransportPtr transport, config::Service& settings);

}  // namespace vlbodvar::internal::scheduler
