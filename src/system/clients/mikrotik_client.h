#pragma once

// Asks the MikroTik router adapter (package routix, bus name mikrotik) for its LTE report.

#include <stop_token>

#include "common/result.h"
#include "model/wan.h"
#include "system/clients/requester.h"

namespace vlbodvar::system::clients {

inline constexpr const char* kRoutixPackage = "routix";
inline constexpr const char* kMikrotikRequestTopic = "pt:j1/mt:cmd/rt:app/rn:mikrotik/ad:1";
inline constexpr const char* kMikrotikRequestType = "cmd.lte.get_report";
inline constexpr const char* kMikrotikRequestService = "router";
inline constexpr const char* kMikrotikInterface = "lte1";
inline constexpr const char* kMikrotikResponseTopic = "pt:j1/mt:evt/rt:app/rn:mikrotik/ad:1";
inline constexpr const char* kMikrotikResponseService = "mikrotik";
inline constexpr const char* kMikrotikResponseType = "evt.lte.lte_report";
inline constexpr int kMikrotikTimeoutSec = 30;

class MikrotikClient {
 public:
  explicit MikrotikClient(Requester& requester) : requester_(requester) {}
  virtual ~MikrotikClient() = default;

  // The answer's value must be a "str_map"; its texts fill the report.
  // A request of `stop` ends the wait for the answer at once.
  virtual common::Result<model::MikrotikReport> GetSignalReport(std::stop_token stop = {});

 private:
  Requester& requester_;
};

}  // namespace vlbodvar::system::clients
