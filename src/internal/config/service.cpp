#include "internal/config/service.h"

#include <time.h>

#include <mutex>
#include <shared_mutex>

#include "common/time_format.h"
#include "internal/config/secret_keys.h"

namespace vlbodvar::internal::config {
namespace {

using namespace std::chrono_literals;

const char* const kFileName = "config.json";

}  // namespace

Service::Service(const std::string& configuration_directory, const std::string& working_directory,
                 std::shared_ptr<const common::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<common::SystemClock>()) {
  config_.ConfigDir = configuration_directory;
  config_.WorkDir = working_directory;
  store_ = framework::storage::NewCanonical(&config_, working_directory, configuration_directory,
                                            kFileName, SecretKeys());
}

common::Error Service::Load() {
  return store_->Load();
}
common::Error Service::Save() {
  return Update([](Config&) {}, /*stamp=*/false);
}
common::Error Service::Reset() {
  std::lock_guard saving(save_lock_);
  std::unique_lock lock(lock_);
  return store_->Reset();
}
Config* Service::Model() {
  return store_->Model();
}

std::string Service::NowText() const {
  return common::FormatRfc3339Local(clock_->Now());
}

template <typename Field>
Duration Service::ReadDuration(Field&& field, Duration fallback) const {
  std::shared_lock lock(lock_);
  auto parsed = common::ParseDuration(field(config_));
  return parsed ? *parsed : fallback;
}

template <typename Change>
common::Error Service::Update(Change&& change, bool stamp) {
  // Taken first and held through the write, so the file takes the changes in their order.
  std::lock_guard saving(save_lock_);
  common::Result<std::string> encoded = [&] {
    std::unique_lock lock(lock_);
    if (stamp) config_.ConfiguredAt = NowText();
    change(config_);
    return store_->Encode();
  }();
  if (!encoded) return encoded.error();
  return store_->Write(*encoded);
}

#define VLB_DURATION_SETTING(Name, Path, Fallback)                                             \
  Duration Service::Get##Name() const {                                                        \
    return ReadDuration([](const Config& c) -> const std::string& { return Path; }, Fallback); \
  }                                                                                            \
  common::Error Service::Set##Name(Duration value) {                                           \
    return Update([&](Config& c) { Path = common::FormatDuration(value); });                   \
  }

VLB_DURATION_SETTING(RegistryRefreshInterval, c.Registry.RefreshInterval, 6h)
VLB_DURATION_SETTING(RegistryRefreshTimeout, c.Registry.RefreshTimeout, 15s)
VLB_DURATION_SETTING(InitialBackoff, c.InitialBackoff, 30s)
VLB_DURATION_SETTING(RepeatedBackoff, c.RepeatedBackoff, 15min)
VLB_DURATION_SETTING(FinalBackoff, c.FinalBackoff, 1h)
VLB_DURATION_SETTING(TaskCheckInterval, c.TaskCheckInterval, 15min)
VLB_DURATION_SETTING(TaskTimezoneCheckInterval, c.Timezone.Interval, 5min)
VLB_DURATION_SETTING(MinNotifyHour, c.Updater.MinNotifyHour, 10h)
VLB_DURATION_SETTING(MaxNotifyHour, c.Updater.MaxNotifyHour, 16h)
VLB_DURATION_SETTING(StaticNotifyTime, c.Updater.StaticNotifyTime, 0s)
VLB_DURATION_SETTING(MinUpdateTime, c.Updater.MinUpdateTime, 1h)
VLB_DURATION_SETTING(MaxUpdateTime, c.Updater.MaxUpdateTime, 5h)
VLB_DURATION_SETTING(StaticUpdateTime, c.Updater.StaticUpdateTime, 0s)
VLB_DURATION_SETTING(MaxTryTime, c.Updater.MaxTryTime, 3h)
VLB_DURATION_SETTING(TimezoneTaskInitialBackoff, c.Timezone.Backoff.Initial, 5min)
VLB_DURATION_SETTING(TimezoneTaskRepeatedBackoff, c.Timezone.Backoff.Repeated, 45min)
VLB_DURATION_SETTING(TimezoneTaskFinalBackoff, c.Timezone.Backoff.Final, 24h)
VLB_DURATION_SETTING(DownloadConnectTimeout, c.DownloadConnectTimeout, 30s)
VLB_DURATION_SETTING(DownloadStallTimeout, c.DownloadStallTimeout, 60s)

#undef VLB_DURATION_SETTING

std::string Service::GetLogLevel() const {
  std::shared_lock lock(lock_);
  return config_.LogLevel;
}

common::Error Service::SetLogLevel(const std::string& level) {
  return Update([&](Config& c) { c.LogLevel = level; });
}

AutoUpdateStrategy Service::GetAutoUpdateStrategy() const {
  std::shared_lock lock(lock_);
  const auto& stored = config_.Registry.AutoUpdateStrategy;
  return IsValidStrategy(stored) ? stored : AutoUpdateStrategy(kStrategyCritical);
}

common::Error Service::SetAutoUpdateStrategy(const AutoUpdateStrategy& strategy) {
  if (!IsValidStrategy(strategy)) {
    return common::Errorf("config: invalid auto update strategy: {}", strategy);
  }
  return Update([&](Config& c) { c.Registry.AutoUpdateStrategy = strategy; });
}

uint32_t Service::GetInitialFailureCount() const {
  std::shared_lock lock(lock_);
  return config_.InitialFailureCount;
}

// The framework's own failure counts do not count as a configuration change.
common::Error Service::SetInitialFailureCount(uint32_t value) {
  return Update([&](Config& c) { c.InitialFailureCount = value; }, false);
}

uint32_t Service::GetRepeatedFailureCount() const {
  std::shared_lock lock(lock_);
  return config_.RepeatedFailureCount;
}

common::Error Service::SetRepeatedFailureCount(uint32_t value) {
  return Update([&](Config& c) { c.RepeatedFailureCount = value; }, false);
}

uint32_t Service::GetTimezoneTaskInitialFailureCount() const {
  std::shared_lock lock(lock_);
  return config_.Timezone.Backoff.InitialFailureCount;
}

common::Error Service::SetTimezoneTaskInitialFailureCount(uint32_t value) {
  return Update([&](Config& c) { c.Timezone.Backoff.InitialFailureCount = value; });
}

uint32_t Service::GetTimezoneTaskRepeatedFailureCount() const {
  std::shared_lock lock(lock_);
  return config_.Timezone.Backoff.RepeatedFailureCount;
}

common::Error Service::SetTimezoneTaskRepeatedFailureCount(uint32_t value) {
  return Update([&](Config& c) { c.Timezone.Backoff.RepeatedFailureCount = value; });
}

std::string Service::GetTimeZone() const {
  std::shared_lock lock(lock_);
  return config_.TimeZone;
}

common::Error Service::SetTimeZone(const std::string& name) {
  return Update([&](Config& c) { c.TimeZone = name; });
}

std::string Service::GetInfoFile() const {
  std::shared_lock lock(lock_);
  return config_.InfoFile.empty() ? kDefaultInfoFile : config_.InfoFile;
}

std::string Service::GetSkadiHost(const std::string& environment) const {
  return environment == "beta" ? config_.Skadi.GRPCHost.Beta : config_.Skadi.GRPCHost.Prod;
}

std::string Service::GetPackageStorageUrl() const {
  std::shared_lock lock(lock_);
  return config_.PackageStorageUrl;
}

std::string Service::GetAppStoreRepoPrefix() const {
  std::shared_lock lock(lock_);
  return config_.AppStoreRepoPrefix;
}

std::string Service::GetCloudApiRootUrlProd() const {
  std::shared_lock lock(lock_);
  return config_.CloudApiRootUrlProd;
}

std::string Service::GetCloudApiRootUrlBeta() const {
  std::shared_lock lock(lock_);
  return config_.CloudApiRootUrlBeta;
}

std::string Service::GetLogUploadUrl(const std::string& environment) const {
  std::shared_lock lock(lock_);
  return environment == "beta" ? config_.LogUploadUrlBeta : config_.LogUploadUrlProd;
}

}  // namespace vlbodvar::internal::config
