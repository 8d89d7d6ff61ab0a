#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "framework/storage/storage.h"
#include "internal/config/config.h"

namespace vlbodvar::internal::config {

using common::Duration;

inline constexpr const char* kDefaultInfoFile = "/var/lib/veltro/hub/hub.json";

// The program's settings: one record in config.json (working directory) over the shipped
// defaults (configuration directory). Getters read the live record under a shared lock and fall
// back to fixed values for missing or unreadable durations; setters stamp "configured_at" and
// store canonical text under the exclusive lock, then save the whole file after releasing it,
// so a reader never waits for the disk (the bus answers reads on its receiving thread).
class Service {
 public:
  Service(const std::string& configuration_directory, const std::string& working_directory,
          std::shared_ptr<const common::Clock> clock = nullptr);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  common::Error Load();
  common::Error Save();
  common::Error Reset();
  // The live record. Unguarded: for reading settings before concurrent work starts.
  Config* Model();

  std::string GetLogLevel() const;
  common::Error SetLogLevel(const std::string& level);
  AutoUpdateStrategy GetAutoUpdateStrategy() const;
  common::Error SetAutoUpdateStrategy(const AutoUpdateStrategy& strategy);
  Duration GetRegistryRefreshInterval() const;
  common::Error SetRegistryRefreshInterval(Duration value);
  Duration GetRegistryRefreshTimeout() const;
  common::Error SetRegistryRefreshTimeout(Duration value);
  Duration GetInitialBackoff() const;
  common::Error SetInitialBackoff(Duration value);
  Duration GetRepeatedBackoff() const;
  common::Error SetRepeatedBackoff(Duration value);
  Duration GetFinalBackoff() const;
  common::Error SetFinalBackoff(Duration value);
  uint32_t GetInitialFailureCount() const;
  common::Error SetInitialFailureCount(uint32_t value);
  uint32_t GetRepeatedFailureCount() const;
  common::Error SetRepeatedFailureCount(uint32_t value);
  Duration GetTaskCheckInterval() const;
  common::Error SetTaskCheckInterval(Duration value);
  Duration GetTaskTimezoneCheckInterval() const;
  common::Error SetTaskTimezoneCheckInterval(Duration value);
  Duration GetMinNotifyHour() const;
  common::Error SetMinNotifyHour(Duration value);
  Duration GetMaxNotifyHour() const;
  common::Error SetMaxNotifyHour(Duration value);
  Duration GetStaticNotifyTime() const;
  common::Error SetStaticNotifyTime(Duration value);
  Duration GetMinUpdateTime() const;
  common::Error SetMinUpdateTime(Duration value);
  Duration GetMaxUpdateTime() const;
  common::Error SetMaxUpdateTime(Duration value);
  Duration GetStaticUpdateTime() const;
  common::Error SetStaticUpdateTime(Duration value);
  Duration GetMaxTryTime() const;
  common::Error SetMaxTryTime(Duration value);
  std::string GetTimeZone() const;
  common::Error SetTimeZone(const std::string& name);
  Duration GetTimezoneTaskInitialBackoff() const;
  common::Error SetTimezoneTaskInitialBackoff(Duration value);
  Duration GetTimezoneTaskRepeatedBackoff() const;
  common::Error SetTimezoneTaskRepeatedBackoff(Duration value);
  Duration GetTimezoneTaskFinalBackoff() const;
  common::Error SetTimezoneTaskFinalBackoff(Duration value);
  uint32_t GetTimezoneTaskInitialFailureCount() const;
  common::Error SetTimezoneTaskInitialFailureCount(uint32_t value);
  uint32_t GetTimezoneTaskRepeatedFailureCount() const;
  common::Error SetTimezoneTaskRepeatedFailureCount(uint32_t value);
  std::string GetInfoFile() const;
  // The cloud site service address for the hub's environment ("beta" or anything else).
  std::string GetSkadiHost(const std::string& environment) const;
  // The package storage's base address and the app-store repository prefix, as stored; the
  // downloader refuses values that are not HTTPS addresses.
  std::string GetPackageStorageUrl() const;
  std::string GetAppStoreRepoPrefix() const;
  // How long connecting for a download may take (fallback 30 seconds), and how long a download
  // may deliver less than one byte per second before it is given up (fallback 60 seconds).
  Duration GetDownloadConnectTimeout() const;
  common::Error SetDownloadConnectTimeout(Duration value);
  Duration GetDownloadStallTimeout() const;
  common::Error SetDownloadStallTimeout(Duration value);
  // The cloud API's root address for hubs of the production and of the beta environment.
  std::string GetCloudApiRootUrlProd() const;
  std::string GetCloudApiRootUrlBeta() const;
  // The log service's upload endpoint for hubs of the cloud environment `environment`: the beta
  // one for exactly "beta", the production one otherwise.
  std::string GetLogUploadUrl(const std::string& environment) const;

 private:
  // Parses the text `field` picks from the record; the fallback when it does not parse.
  template <typename Field>
  Duration ReadDuration(Field&& field, Duration fallback) const;
  // Runs `change` under the exclusive lock, stamping "configured_at" first unless told not to,
  // and saves the record as it stood after the change once the lock is released.
  template <typename Change>
  common::Error Update(Change&& change, bool stamp = true);
  std::string NowText() const;

  Config config_;
  std::unique_ptr<framework::storage::Storage<Config>> store_;
  std::shared_ptr<const common::Clock> clock_;
  mutable std::shared_mutex lock_;
  // Serialises saves (and the reset), so the file is written in the order of the changes.
  std::mutex save_lock_;
};

}  // namespace vlbodvar::internal::config
