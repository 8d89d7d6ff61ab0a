#pragma once

// The hub manager's cloud half: the cloud access token and the cloud relay's diagnostics, both
// asked of the relay app over the bus and cached, and the hub file rewritten from the
// diagnostics at every start.

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "bus/transport/sync_client.h"
#include "bus/transport/transport.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"
#include "internal/hubmanager/diagnostics.h"

namespace vlbodvar::internal::hubmanager {

inline constexpr const char* kResponseTopic = "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:1";
inline constexpr const char* kSkyRelayCommandTopic = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
inline constexpr const char* kHubIdCommandTopicPrefix = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:";
inline constexpr const char* kDefaultHubFile = "/var/lib/veltro/hub/hub.json";
inline constexpr const char* kTokenRequestType = "cmd.skyrelay.get_auth_token";
inline constexpr const char* kDiagnosticsRequestType = "cmd.skyrelay.get_diagnostics";
inline constexpr int kTokenTimeoutSec = 30;
inline constexpr int kDiagnosticsTimeoutSec = 5;
inline constexpr int kHubFileAttempts = 5;
// Attempt n (from 0) is followed by a sleep of n times this.
inline constexpr std::chrono::seconds kHubFileRetryStep{5};
// A hub id longer than this, or with a topic separator or wildcard, gets no command topic.
inline constexpr size_t kMaxHubIdLength = 128;

// The cloud access token for calls the hub makes on its own behalf.
class CloudTokenSource {
 public:
  virtual ~CloudTokenSource() = default;
  // The cached token; asked of the relay first when none is cached.
  virtual common::Result<std::string> CloudApiJwtToken() = 0;
};

// Root URLs of the cloud API written into the hub file, per cloud environment.
struct CloudApiRootUrls {
  std::string prod;
  std::string beta;
};

class HubManager : public CloudTokenSource {
 public:
  // Subscribes `transport` to the program's response topic (a failure is ignored) and makes
  // the request client over it. Waits and sleeps run on `clock` (the system clock when null).
  HubManager(bus::transport::TransportPtr transport, CloudApiRootUrls urls,
             common::ClockPtr clock = nullptr);

  common::Result<std::string> CloudApiJwtToken() override { return CloudApiJwtToken({}); }
  // As above; a request of `stop` ends the wait for the relay at once ("request aborted").
  common::Result<std::string> CloudApiJwtToken(std::stop_token stop);
  // The cached diagnostics; asked of the relay first while ConnectionState and Env are empty.
  SkyRelayDiagnostics SrDiagnostics();

  // The cached diagnostics as they are, without asking the relay.
  SkyRelayDiagnostics CachedDiagnostics() const;

  // Asks the relay for a token and caches it. A request of `stop` ends the wait at once.
  common::Error LoadSkyRelayApiToken(std::stop_token stop = {});
  // Asks the relay for its diagnostics and caches them (also a partial decode); returns the
  // cache and the error. A request of `stop` ends the wait at once.
  std::pair<SkyRelayDiagnostics, common::Error> LoadSkyRelayDiagnostics(std::stop_token stop = {});

  // Writes the hub file at `path` (the default file when empty) from the relay's diagnostics,
  // with up to five attempts; subscribes `transport` to the hub id's command topic. `stop` cuts
  // the retries short, leaving the file as it was.
  common::Error ConfigureHubFile(const std::string& path, bus::transport::Transport& transport,
                                 std::stop_token stop = {});

  // Does nothing.
  common::Error ConfigureMqttBroker(const std::string& value);

  // Ends open relay requests at once; for the program's stop.
  void Shutdown();

 private:
  HubConfigsStore FallbackConfigs(const std::string& path) const;

  bus::transport::TransportPtr transport_;
  const CloudApiRootUrls urls_;
  common::ClockPtr clock_;
  std::shared_ptr<bus::transport::SyncClient> client_;

  // Guards both caches: readers copy them whole.
  mutable std::mutex cache_mutex_;
  std::string token_;
  SkyRelayDiagnostics diagnostics_;
};

// Whether `hub_id` can be put into a topic level as it is.
bool IsUsableHubId(const std::string& hub_id);

}  // namespace vlbodvar::internal::hubmanager
