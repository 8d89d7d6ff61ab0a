#pragma once

// Asks the LTE modem service red-lynx for its signal report.

#include <stop_token>

#include "common/result.h"
#include "model/wan.h"
#include "system/clients/requester.h"

namespace vlbodvar::system::clients {

inline constexpr const char* kRedLynxPackage = "red-lynx";
inline constexpr const char* kRedLynxRequestTopic = "pt:j1/mt:cmd/rt:app/rn:red-lynx/ad:1";
inline constexpr const char* kRedLynxRequestType = "cmd.red-lynx.get_signal";
inline constexpr const char* kRedLynxService = "red-lynx";
inline constexpr const char* kRedLynxResponseTopic = "pt:j1/mt:evt/rt:app/rn:red-lynx/ad:1";
inline constexpr const char* kRedLynxResponseType = "evt.red-lynx.signal_report";
inline constexpr int kRedLynxTimeoutSec = 10;

class RedLynxClient {
 public:
  explicit RedLynxClient(Requester& requester) : requester_(requester) {}
  virtual ~RedLynxClient() = default;

  // The answer's value decoded from its JSON whatever value type it declares. Transport,
  // time-out and decoding errors come back unchanged.
  // A request of `stop` ends the wait for the answer at once.
  virtual common::Result<model::RlSignalLevelReport> GetSignalReport(std::stop_token stop = {});

 private:
  Requester& requester_;
};

// The JSON of an envelope's value as it was sent, whatever its declared type.
common::Result<common::Json> RawValueJson(const bus::ZentMessage& message);

}  // namespace vlbodvar::system::clients
