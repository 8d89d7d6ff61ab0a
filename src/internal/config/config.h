#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace vlbodvar::internal::config {

// The update strategy, widest first: "beta", "latest", "recommended", "critical". A strategy
// includes itself and every narrower one.
using AutoUpdateStrategy = std::string;

inline constexpr const char* kStrategyBeta = "beta";
inline constexpr const char* kStrategyLatest = "latest";
inline constexpr const char* kStrategyRecommended = "recommended";
inline constexpr const char* kStrategyCritical = "critical";

bool IsValidStrategy(const std::string& strategy);
// The strategies `strategy` includes, widest first; empty for an unknown strategy.
std::vector<AutoUpdateStrategy> IncludedStrategies(const std::string& strategy);

struct BackoffConfig {
  std::string Initial;
  std::string Repeated;
  std::string Final;
  uint32_t InitialFailureCount = 0;
  uint32_t RepeatedFailureCount = 0;
};

struct TimezoneConfig {
  std::string Interval;
  config::BackoffConfig Backoff;
};

// Times of day are durations after local midnight.
struct Updater {
  std::string MinNotifyHour;
  std::string MaxNotifyHour;
  std::string StaticNotifyTime;
  std::string MinUpdateTime;
  std::string MaxUpdateTime;
  std::string StaticUpdateTime;
  std::string MaxTryTime;
};

struct Registry {
  config::AutoUpdateStrategy AutoUpdateStrategy;
  std::string RefreshInterval;
  std::string RefreshTimeout;
};

struct Host {
  std::string Prod;
  std::string Beta;
};

struct Skadi {
  config::Host GRPCHost;
};

// The settings file: the framework's base settings first, then the program's own, in one flat
// JSON object.
struct Config {
  // Not stored.
  std::string WorkDir;
  std::string ConfigDir;

  std::string MQTTServerURI;
  std::string MQTTUsername;
  std::string MQTTPassword;
  std::string MQTTClientIDPrefix;
  std::string InfoFile;
  std::string LogFile;
  std::string LogLevel;
  std::string LogFormat;
  std::string ConfiguredAt;

  std::string InitialBackoff;
  std::string RepeatedBackoff;
  std::string FinalBackoff;
  uint32_t InitialFailureCount = 0;
  uint32_t RepeatedFailureCount = 0;
  std::string TaskCheckInterval;
  config::TimezoneConfig Timezone;
  config::Updater Updater;
  config::Registry Registry;
  std::string TimeZone;
  config::Skadi Skadi;
  // The password of the local API's default user; provisioned per hub, empty when none is.
  std::string LocalApiDefaultPassword;
  // Where signed packages are downloaded from: the package storage's HTTPS base address, and the
  // beginning of absolute addresses in the older app-store repository.
  std::string PackageStorageUrl;
  std::string AppStoreRepoPrefix;
  // Limits of one download: connecting, and a connection that delivers (almost) nothing.
  std::string DownloadConnectTimeout;
  std::string DownloadStallTimeout;
  // Root addresses of the cloud API per environment, as the hub information carries them.
  std::string CloudApiRootUrlProd;
  std::string CloudApiRootUrlBeta;
  // Upload endpoints of the maker's log service per cloud environment (HTTPS, path "/files").
  std::string LogUploadUrlProd;
  std::string LogUploadUrlBeta;
};

common::Json ToJson(const Config& config);
common::Error FromJson(const common::Json& json, Config& config);

}  // namespace vlbodvar::internal::config
