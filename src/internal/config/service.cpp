/*
 * Keeps the settings record in memory behind a shared mutex and persists it through a canonical
 * storage over the working and configuration directories. Getters take the shared lock and copy a
 * field out; duration getters parse the stored text and fall back to fixed values. Setters go
 * through Update, which holds save_lock_ for the whole call, changes and encodes the record under
 * the exclusive lock, and writes the text only after releasing that lock. Wherever both locks are
 * taken, save_lock_ comes before lock_.
 */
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

// A null clock is replaced by the system clock, so NowText always has one to read.
Service::Service(const std::string& configuration_directory, const std::string& working_directory,
                 std::shared_ptr<const common::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<common::SystemClock>()) {
  // The directories are set on the record before the store is created. ToJson does not write them.
  config_.ConfigDir = configuration_directory;
  config_.WorkDir = working_directory;
  // The store is handed the record's address and the secret keys. config_ is declared before
  // store_, so it is destroyed after the store.
  store_ = framework::storage::NewCanonical(&config_, working_directory, configuration_directory,
                                            kFileName, SecretKeys());
}

// Takes neither lock.
common::Error Service::Load() {
  return store_->Load();
}
common::Error Service::Save() {
  // Saves the current record through Update with a change that does nothing and no stamp, so
  // configured_at keeps its value.
  return Update([](Config&) {}, /*stamp=*/false);
}
common::Error Service::Reset() {
  // Both locks are taken in Update's order, so a reset neither interleaves with a save nor shows a
  // reader a half-reset record.
  std::lock_guard saving(save_lock_);
  std::unique_lock lock(lock_);
  return store_->Reset();
}
Config* Service::Model() {
  return store_->Model();
}

// configured_at is written as RFC 3339 local time from the injected clock, which lets tests fix
// the stamp.
std::string Service::NowText() const {
  return common::FormatRfc3339Local(clock_->Now());
}

template <typename Field>
Duration Service::ReadDuration(Field&& field, Duration fallback) const {
  std::shared_lock lock(lock_);
  // Text that ParseDuration rejects, including an empty field, yields `fallback`. The setter rules
  // are not applied here.
  auto parsed = common::ParseDuration(field(config_));
  return parsed ? *parsed : fallback;
}

template <typename Change>
common::Error Service::Update(Change&& change, bool stamp) {
  // Taken first and held through the write, so the file takes the changes in their order.
  std::lock_guard saving(save_lock_);
  // The lambda bounds the exclusive lock, which is released as the encoded text is returned and
  // before the disk write. Readers therefore wait only for the change and the encoding.
  common::Result<std::string> encoded = [&] {
    std::unique_lock lock(lock_);
    // The stamp is set before `change` runs, so a change that sets configured_at itself wins.
    if (stamp) config_.ConfiguredAt = NowText();
    change(config_);
    return store_->Encode();
  }();
  // On an encoding failure nothing is written, but the in-memory record keeps the change.
  if (!encoded) return encoded.error();
  return store_->Write(*encoded);
}

namespace {

// What a duration setter accepts. No setting has a use for a negative duration; a zero one
// stops a task after its first run, fails every manifest request, or retries without pause.
// Values already in the files are read as they are: the check guards changes only.
enum class DurationSettingRule { kNotNegative, kPositive };

// Negative values fail under either rule; zero fails only under kPositive. For example, 0s passes
// for static_notify_time but fails for final_backoff.
common::Error CheckDurationSetting(const char* key, Duration value, DurationSettingRule rule) {
  if (value < Duration::zero()) {
    return common::Errorf("config: {} must not be negative: {}", key,
                          common::FormatDuration(value));
  }
  if (rule == DurationSettingRule::kPositive && value == Duration::zero()) {
    return common::Errorf("config: {} must be greater than zero: {}", key,
                          common::FormatDuration(value));
  }
  return {};
}

}  // namespace

// Each use defines a getter that reads `Path` through ReadDuration with `Fallback`. It also
// defines a setter that checks `Rule`, then stores FormatDuration's text at `Path` through a
// stamping Update. `Key` appears only in the error texts.
#define VLB_DURATION_SETTING(Name, Key, Path, Fallback, Rule)                                    \
  Duration Service::Get##Name() const {                                                          \
    return ReadDuration([](const Config& c) -> const std::string& { return Path; }, Fallback);   \
  }                                                                                              \
  common::Error Service::Set##Name(Duration value) {                                             \
    if (common::Error e = CheckDurationSetting(Key, value, DurationSettingRule::Rule)) return e; \
    return Update([&](Config& c) { Path = common::FormatDuration(value); });                     \
  }

// Each fallback applies only when the stored text does not parse. For example, an empty registry
// refresh interval reads as 6 hours.
VLB_DURATION_SETTING(RegistryRefreshInterval, "registry_refresh_interval",
                     c.Registry.RefreshInterval, 6h, kNotNegative)
VLB_DURATION_SETTING(RegistryRefreshTimeout, "registry_refresh_timeout", c.Registry.RefreshTimeout,
                     15s, kPositive)
VLB_DURATION_SETTING(InitialBackoff, "initial_backoff", c.InitialBackoff, 30s, kPositive)
VLB_DURATION_SETTING(RepeatedBackoff, "repeated_backoff", c.RepeatedBackoff, 15min, kPositive)
VLB_DURATION_SETTING(FinalBackoff, "final_backoff", c.FinalBackoff, 1h, kPositive)
VLB_DURATION_SETTING(TaskCheckInterval, "task_check_interval", c.TaskCheckInterval, 15min,
                     kPositive)
VLB_DURATION_SETTING(TaskTimezoneCheckInterval, "timezone.interval", c.Timezone.Interval, 5min,
                     kPositive)
VLB_DURATION_SETTING(MinNotifyHour, "min_notify_hour", c.Updater.MinNotifyHour, 10h, kNotNegative)
VLB_DURATION_SETTING(MaxNotifyHour, "max_notify_hour", c.Updater.MaxNotifyHour, 16h, kNotNegative)
VLB_DURATION_SETTING(StaticNotifyTime, "static_notify_time", c.Updater.StaticNotifyTime, 0s,
                     kNotNegative)
VLB_DURATION_SETTING(MinUpdateTime, "min_update_time", c.Updater.MinUpdateTime, 1h, kNotNegative)
VLB_DURATION_SETTING(MaxUpdateTime, "max_update_time", c.Updater.MaxUpdateTime, 5h, kNotNegative)
VLB_DURATION_SETTING(StaticUpdateTime, "static_update_time", c.Updater.StaticUpdateTime, 0s,
                     kNotNegative)
VLB_DURATION_SETTING(MaxTryTime, "max_try_time", c.Updater.MaxTryTime, 3h, kNotNegative)
VLB_DURATION_SETTING(TimezoneTaskInitialBackoff, "timezone.backoff.initial",
                     c.Timezone.Backoff.Initial, 5min, kPositive)
VLB_DURATION_SETTING(TimezoneTaskRepeatedBackoff, "timezone.backoff.repeated",
                     c.Timezone.Backoff.Repeated, 45min, kPositive)
VLB_DURATION_SETTING(TimezoneTaskFinalBackoff, "timezone.backoff.final", c.Timezone.Backoff.Final,
                     24h, kPositive)
// Zero: no limit of the downloader's own.
VLB_DURATION_SETTING(DownloadConnectTimeout, "download_connect_timeout", c.DownloadConnectTimeout,
                     30s, kNotNegative)
VLB_DURATION_SETTING(DownloadStallTimeout, "download_stall_timeout", c.DownloadStallTimeout, 60s,
                     kNotNegative)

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
  // An unknown or empty stored strategy reads as "critical", the narrowest one. The stored text
  // itself is left unchanged.
  return IsValidStrategy(stored) ? stored : AutoUpdateStrategy(kStrategyCritical);
}

common::Error Service::SetAutoUpdateStrategy(const AutoUpdateStrategy& strategy) {
  // The check runs before Update, so an invalid strategy leaves both the record and the file
  // untouched.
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
  // Unlike the top-level failure counts, the timezone task's counts do stamp configured_at.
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
  // An empty stored path reads as kDefaultInfoFile.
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
