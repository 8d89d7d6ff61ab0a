/*
 * Asks the relay app for the cloud token and its diagnostics over one sync client, and caches both
 * under one mutex that is held only while a cache is copied. It writes the hub file from the
 * diagnostics: ConfigureHubFile retries with growing sleeps, falls back to the identity already in
 * the file, then writes. Shutdown aborts the client's open requests.
 */
#include "internal/hubmanager/hub_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "bus/zent_message.h"
#include "common/state_file.h"
#include "framework/hub/info.h"
#include "log/logger.h"

namespace vlbodvar::internal::hubmanager {
namespace {

// The reply address is the topic the constructor subscribes to, so the relay's answer comes back
// to this program's client.
bus::ZentMessage RelayRequest(const char* type, const char* service, const char* value) {
  bus::ZentMessage request = bus::NewStringMessage(type, service, value);
  request.ResponseToTopic = kResponseTopic;
  return request;
}

// Whether the file is known to be absent; any other failure of the check counts as present.
bool FileIsAbsent(const std::string& path) {
  // Only ENOENT counts as absent; a stat that fails for another reason, as on a denied directory,
  // counts as present. The answer only picks the log line.
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

bool IsUsableHubId(const std::string& hub_id) {
  // For example, an id of 129 characters is refused, as is one holding '/', '+', '#' or a control
  // character below 0x20.
  if (hub_id.empty() || hub_id.size() > kMaxHubIdLength) return false;
  for (char c : hub_id) {
    if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

HubManager::HubManager(bus::transport::TransportPtr transport, CloudApiRootUrls urls,
                       common::ClockPtr clock)
    : transport_(std::move(transport)),
      urls_(std::move(urls)),
      clock_(common::OrSystemClock(std::move(clock))) {
  (void)transport_->Subscribe(kResponseTopic);
  client_ = bus::transport::NewSyncClientV2(transport_, 5, 5, clock_);
}

common::Error HubManager::LoadSkyRelayApiToken(std::stop_token stop) {
  auto answer =
      client_->SendZent(kSkyRelayCommandTopic, RelayRequest(kTokenRequestType, "auth-api", ""),
                        kTokenTimeoutSec, std::move(stop));
  if (!answer.ok()) {
    log::Error("Can't get JWT token from SR. Err:" + answer.error().Message());
    return answer.error();
  }
  // The error names the value type only: a misplaced token must not reach a log line.
  if (!std::holds_alternative<std::string>(answer->Value)) {
    common::Error error =
        common::Errorf("wrong value type. expected string, got val_t {:?}", answer->ValueType);
    log::Error("Can't decode JWT token response from SR , wrong format. Err:" + error.Message());
    return error;
  }
  std::lock_guard lock(cache_mutex_);
  // An empty string answer is cached too, and since an empty cache means none, the next
  // CloudApiJwtToken asks the relay again.
  token_ = std::get<std::string>(answer->Value);
  return {};
}

common::Result<std::string> HubManager::CloudApiJwtToken(std::stop_token stop) {
  {
    std::lock_guard lock(cache_mutex_);
    // The lock is dropped before asking, so two callers that both find no token both ask the
    // relay, and the later answer stays cached.
    if (!token_.empty()) return token_;
  }
  if (common::Error error = LoadSkyRelayApiToken(std::move(stop))) return error;
  std::lock_guard lock(cache_mutex_);
  return token_;
}

std::pair<SkyRelayDiagnostics, common::Error> HubManager::LoadSkyRelayDiagnostics(
    std::stop_token stop) {
  {
    std::lock_guard lock(cache_mutex_);
    // Cleared first, so a failed request leaves an empty cache and SrDiagnostics asks again next
    // time.
    diagnostics_ = SkyRelayDiagnostics{};
  }
  auto answer = client_->SendZent(kSkyRelayCommandTopic,
                                  RelayRequest(kDiagnosticsRequestType, "skyrelay", "full"),
                                  kDiagnosticsTimeoutSec, std::move(stop));
  if (!answer.ok()) {
    log::Error("Can't get SkyRelay diagnostics info token from cloud. Err:" +
               answer.error().Message());
    return {SkyRelayDiagnostics{}, answer.error()};
  }
  SkyRelayDiagnostics decoded;
  common::Error error = DecodeDiagnostics(answer.value(), decoded);
  std::lock_guard lock(cache_mutex_);
  // A partial decode is cached along with the error, yet ConfigureHubFile counts it as a failed
  // attempt.
  diagnostics_ = decoded;
  return {decoded, error};
}

SkyRelayDiagnostics HubManager::SrDiagnostics() {
  {
    std::lock_guard lock(cache_mutex_);
    if (!diagnostics_.ConnectionState.empty() || !diagnostics_.Env.empty()) return diagnostics_;
  }
  (void)LoadSkyRelayDiagnostics();
  std::lock_guard lock(cache_mutex_);
  return diagnostics_;
}

SkyRelayDiagnostics HubManager::CachedDiagnostics() const {
  std::lock_guard lock(cache_mutex_);
  return diagnostics_;
}

HubConfigsStore HubManager::FallbackConfigs(const std::string& path) const {
  HubConfigsStore store;
  store.Environment = "prod";
  store.CloudApiRootUrl = urls_.prod;
  // A hub that knew its identity keeps it while the relay is silent: an offline start must not
  // make it forget its site.
  auto existing = framework::hub::LoadInfo(path);
  // Either id being present keeps all four identity fields. Only an Environment of exactly "beta"
  // switches the URL, so "staging" is written as "prod".
  if (existing.ok() && (!existing->HubID.empty() || !existing->SiteID.empty())) {
    store.HubId = existing->HubID;
    store.SiteId = existing->SiteID;
    store.SiteName = existing->SiteName;
    store.SiteType = existing->SiteType;
    if (existing->Environment == "beta") {
      store.Environment = "beta";
      store.CloudApiRootUrl = urls_.beta;
    }
  }
  return store;
}

common::Error HubManager::ConfigureHubFile(const std::string& path_arg,
                                           bus::transport::Transport& transport,
                                           std::stop_token stop) {
  const std::string path = path_arg.empty() ? kDefaultHubFile : path_arg;
  if (FileIsAbsent(path)) {
    log::Info(fmt::format("{} doesn't exist , creating...", path));
  } else {
    log::Info(fmt::format("{} is present.", path));
  }

  bool loaded = false;
  SkyRelayDiagnostics diagnostics;
  for (int attempt = 0; attempt < kHubFileAttempts; ++attempt) {
    auto [result, error] = LoadSkyRelayDiagnostics(stop);
    if (!error) {
      diagnostics = result;
      loaded = true;
      break;
    }
    log::Error("Failed to load config info from SR ,retrying ");
    // Attempts 0 to 4 are followed by sleeps of 0, 5, 10, 15 and 20 seconds, the last one too; a
    // stop during a sleep returns and leaves the file untouched.
    if (!clock_->SleepFor(attempt * kHubFileRetryStep, stop)) {
      return common::Error("hub file: stopped before the relay answered");
    }
  }

  HubConfigsStore store;
  if (!loaded) {
    log::Error("Failed to load config info from SR , setting default configurations");
    store = FallbackConfigs(path);
  } else {
    log::Info("--Configurations loaded successfully from SR--");
    store.HubId = diagnostics.HubId;
    store.SiteId = diagnostics.SiteId;
    store.SiteType = diagnostics.SiteType;
    store.Environment = diagnostics.Env;
    // Any Env other than "beta" gets the prod URL, while environment keeps the relay's word, even
    // an empty one.
    store.CloudApiRootUrl = diagnostics.Env == "beta" ? urls_.beta : urls_.prod;
    // For hub id "H1" this subscribes to the prefix followed by "H1"; the result is ignored, and
    // an empty id gets neither a topic nor a warning.
    if (IsUsableHubId(diagnostics.HubId)) {
      (void)transport.Subscribe(kHubIdCommandTopicPrefix + diagnostics.HubId);
    } else if (!diagnostics.HubId.empty()) {
      log::Warn("hub id is not usable in a topic; no hub command topic subscribed",
                {{"hub_id_length", diagnostics.HubId.size()}});
    }
  }

  // The hub information is for every app on the hub to read, and for this program alone to write.
  if (common::Error error = common::WriteStateFile(path, EncodeHubConfigs(store), 0644)) {
    log::Error("Can't save configs to file . Error : " + error.Message());
    return error;
  }
  return {};
}

common::Error HubManager::ConfigureMqttBroker(const std::string& /*value*/) {
  return {};
}

void HubManager::Shutdown() {
  client_->Abort();
}

}  // namespace vlbodvar::internal::hubmanager
