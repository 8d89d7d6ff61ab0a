/*
 * Converts the settings record to and from the flat JSON object of the settings file, and ranks
 * the update strategies. ToJson writes each field under a snake_case key, with timezone, updater,
 * registry and skadi nested as objects. FromJson reads the same keys back through a RecordReader,
 * and only the reader's Finish result is returned. Both functions must name the same keys in the
 * same nesting, or a setting that is saved is not read back.
 */
#include "internal/config/config.h"

#include <algorithm>
#include <array>

#include "common/json_record.h"

namespace vlbodvar::internal::config {
namespace {

// The strategies are ordered widest first. IncludedStrategies relies on this order, so a new
// strategy must be inserted at its rank.
constexpr std::array<const char*, 4> kStrategies{kStrategyBeta, kStrategyLatest,
                                                 kStrategyRecommended, kStrategyCritical};

// Used for the timezone task's backoff object. ReadBackoff reads the same five keys.
common::Json BackoffToJson(const BackoffConfig& b) {
  common::Json j = common::Json::object();
  j["initial"] = b.Initial;
  j["repeated"] = b.Repeated;
  j["final"] = b.Final;
  j["initial_failure_count"] = b.InitialFailureCount;
  j["repeated_failure_count"] = b.RepeatedFailureCount;
  return j;
}

void ReadBackoff(common::RecordReader& r, BackoffConfig& b) {
  r.Text("initial", b.Initial);
  r.Text("repeated", b.Repeated);
  r.Text("final", b.Final);
  r.Uint32("initial_failure_count", b.InitialFailureCount);
  r.Uint32("repeated_failure_count", b.RepeatedFailureCount);
}

}  // namespace

// Exact, case-sensitive comparison with each of the four names, so "Beta" is not valid.
bool IsValidStrategy(const std::string& strategy) {
  return std::find(kStrategies.begin(), kStrategies.end(), strategy) != kStrategies.end();
}

// Returns the matched strategy and every one after it. For "latest" that is latest, recommended
// and critical. An unknown text makes `it` the end, so the list is empty.
std::vector<AutoUpdateStrategy> IncludedStrategies(const std::string& strategy) {
  const auto it = std::find(kStrategies.begin(), kStrategies.end(), strategy);
  return std::vector<AutoUpdateStrategy>(it, kStrategies.end());
}

// Writes every field except WorkDir and ConfigDir. Both passwords are written as they are.
common::Json ToJson(const Config& c) {
  common::Json j = common::Json::object();
  j["mqtt_server_uri"] = c.MQTTServerURI;
  j["mqtt_server_username"] = c.MQTTUsername;
  j["mqtt_server_password"] = c.MQTTPassword;
  j["mqtt_client_id_prefix"] = c.MQTTClientIDPrefix;
  j["info_file"] = c.InfoFile;
  j["log_file"] = c.LogFile;
  j["log_level"] = c.LogLevel;
  j["log_format"] = c.LogFormat;
  j["configured_at"] = c.ConfiguredAt;
  j["initial_backoff"] = c.InitialBackoff;
  j["repeated_backoff"] = c.RepeatedBackoff;
  j["final_backoff"] = c.FinalBackoff;
  j["initial_failure_count"] = c.InitialFailureCount;
  j["repeated_failure_count"] = c.RepeatedFailureCount;
  j["task_check_interval"] = c.TaskCheckInterval;

  // This is the timezone task's own interval and backoff, separate from the top-level backoff
  // fields above.
  common::Json timezone = common::Json::object();
  timezone["interval"] = c.Timezone.Interval;
  timezone["backoff"] = BackoffToJson(c.Timezone.Backoff);
  j["timezone"] = std::move(timezone);

  common::Json updater = common::Json::object();
  updater["min_notify_hour"] = c.Updater.MinNotifyHour;
  updater["max_notify_hour"] = c.Updater.MaxNotifyHour;
  updater["static_notify_time"] = c.Updater.StaticNotifyTime;
  updater["min_update_time"] = c.Updater.MinUpdateTime;
  updater["max_update_time"] = c.Updater.MaxUpdateTime;
  updater["static_update_time"] = c.Updater.StaticUpdateTime;
  updater["max_try_time"] = c.Updater.MaxTryTime;
  j["updater"] = std::move(updater);

  common::Json registry = common::Json::object();
  registry["auto_update_strategy"] = c.Registry.AutoUpdateStrategy;
  registry["refresh_interval"] = c.Registry.RefreshInterval;
  registry["refresh_timeout"] = c.Registry.RefreshTimeout;
  j["registry"] = std::move(registry);

  // `time_zone` holds the zone name and is a different key from the `timezone` object written
  // above.
  j["time_zone"] = c.TimeZone;

  // The two gRPC hosts sit two levels deep, under skadi, then grpc_host.
  common::Json host = common::Json::object();
  host["prod"] = c.Skadi.GRPCHost.Prod;
  host["beta"] = c.Skadi.GRPCHost.Beta;
  common::Json skadi = common::Json::object();
  skadi["grpc_host"] = std::move(host);
  j["skadi"] = std::move(skadi);
  j["local_api_default_password"] = c.LocalApiDefaultPassword;
  j["package_storage_url"] = c.PackageStorageUrl;
  j["app_store_repo_prefix"] = c.AppStoreRepoPrefix;
  j["download_connect_timeout"] = c.DownloadConnectTimeout;
  j["download_stall_timeout"] = c.DownloadStallTimeout;
  j["cloud_api_root_url_prod"] = c.CloudApiRootUrlProd;
  j["cloud_api_root_url_beta"] = c.CloudApiRootUrlBeta;
  j["log_upload_url_prod"] = c.LogUploadUrlProd;
  j["log_upload_url_beta"] = c.LogUploadUrlBeta;
  return j;
}

// WorkDir and ConfigDir are never assigned here, so the values the caller set on `c` stay.
common::Error FromJson(const common::Json& json, Config& c) {
  common::RecordReader r(json, "Config");
  r.Text("mqtt_server_uri", c.MQTTServerURI);
  r.Text("mqtt_server_username", c.MQTTUsername);
  r.Text("mqtt_server_password", c.MQTTPassword);
  r.Text("mqtt_client_id_prefix", c.MQTTClientIDPrefix);
  r.Text("info_file", c.InfoFile);
  r.Text("log_file", c.LogFile);
  r.Text("log_level", c.LogLevel);
  r.Text("log_format", c.LogFormat);
  r.Text("configured_at", c.ConfiguredAt);
  r.Text("initial_backoff", c.InitialBackoff);
  r.Text("repeated_backoff", c.RepeatedBackoff);
  r.Text("final_backoff", c.FinalBackoff);
  r.Uint32("initial_failure_count", c.InitialFailureCount);
  r.Uint32("repeated_failure_count", c.RepeatedFailureCount);
  r.Text("task_check_interval", c.TaskCheckInterval);
  // The nested records mirror the objects ToJson builds. The second argument names the record's
  // type for the reader.
  r.Record("timezone", "TimezoneConfig", [&](common::RecordReader& t) {
    t.Text("interval", c.Timezone.Interval);
    t.Record("backoff", "BackoffConfig",
             [&](common::RecordReader& b) { ReadBackoff(b, c.Timezone.Backoff); });
  });
  r.Record("updater", "Updater", [&](common::RecordReader& u) {
    u.Text("min_notify_hour", c.Updater.MinNotifyHour);
    u.Text("max_notify_hour", c.Updater.MaxNotifyHour);
    u.Text("static_notify_time", c.Updater.StaticNotifyTime);
    u.Text("min_update_time", c.Updater.MinUpdateTime);
    u.Text("max_update_time", c.Updater.MaxUpdateTime);
    u.Text("static_update_time", c.Updater.StaticUpdateTime);
    u.Text("max_try_time", c.Updater.MaxTryTime);
  });
  r.Record("registry", "Registry", [&](common::RecordReader& g) {
    g.Text("auto_update_strategy", c.Registry.AutoUpdateStrategy);
    g.Text("refresh_interval", c.Registry.RefreshInterval);
    g.Text("refresh_timeout", c.Registry.RefreshTimeout);
  });
  r.Text("time_zone", c.TimeZone);
  r.Record("skadi", "Skadi", [&](common::RecordReader& s) {
    s.Record("grpc_host", "Host", [&](common::RecordReader& h) {
      h.Text("prod", c.Skadi.GRPCHost.Prod);
      h.Text("beta", c.Skadi.GRPCHost.Beta);
    });
  });
  r.Text("local_api_default_password", c.LocalApiDefaultPassword);
  r.Text("package_storage_url", c.PackageStorageUrl);
  r.Text("app_store_repo_prefix", c.AppStoreRepoPrefix);
  r.Text("download_connect_timeout", c.DownloadConnectTimeout);
  r.Text("download_stall_timeout", c.DownloadStallTimeout);
  r.Text("cloud_api_root_url_prod", c.CloudApiRootUrlProd);
  r.Text("cloud_api_root_url_beta", c.CloudApiRootUrlBeta);
  r.Text("log_upload_url_prod", c.LogUploadUrlProd);
  r.Text("log_upload_url_beta", c.LogUploadUrlBeta);
  // The individual reads return nothing. Any failure among them surfaces only through Finish.
  return r.Finish();
}

}  // namespace vlbodvar::internal::config
