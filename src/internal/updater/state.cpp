/*
 * Converts the stored updater state to and from JSON. Dates are written as local RFC 3339 text,
 * with kZeroDate standing for never, and are read back through bus::ParseTime. The installed set
 * is stored as an object of empty objects and read back from its keys alone. Reading fills only
 * the fields whose keys are present, so a missing or null key keeps whatever the caller had in
 * data.
 */
#include "internal/updater/state.h"

#include "bus/time_text.h"
#include "common/json_record.h"
#include "common/time_rfc3339_nano.h"

namespace vlbodvar::internal::updater {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// The span a nanosecond wall clock holds (about 1678 to 2261); anything outside is never.
bool Representable(const bus::Time& time) {
  using namespace std::chrono;
  // One second short of the largest nanosecond duration, in whole seconds; the same bound applies
  // below zero.
  const auto limit = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  return time.seconds.time_since_epoch() < limit && time.seconds.time_since_epoch() > -limit;
}

std::string DateText(const std::optional<TimePoint>& date) {
  return date ? common::FormatRfc3339NanoLocal(*date) : kZeroDate;
}

common::Error ReadDate(const common::Json& json, std::string_view key,
                       std::optional<TimePoint>& date) {
  const common::Json* value = common::FindKey(json, key);
  // A missing or null date keeps the current value of date, unlike an unreadable one, which clears
  // it.
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) {
    return common::Errorf("json: cannot unmarshal {} into field storageData.{} of type time",
                          common::JsonTypeName(*value), key);
  }
  const bus::Time parsed = bus::ParseTime(value->get<std::string>());
  // Whether or not kZeroDate parses, year 1 lies outside the bound, so the stored zero date reads
  // back as never.
  if (parsed.valid && Representable(parsed)) {
    date = parsed.ToTimePoint();
  } else {
    date.reset();
  }
  return {};
}

common::Error ReadNameSet(const common::Json& json, std::string_view key,
                          std::set<std::string>& names) {
  const common::Json* value = common::FindKey(json, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_object()) {
    return common::Errorf("json: cannot unmarshal {} into field storageData.{} of type map",
                          common::JsonTypeName(*value), key);
  }
  // The set is replaced, not merged, and only the keys count: {"a":{},"b":1} gives {a, b}.
  names.clear();
  for (const auto& item : value->items()) names.insert(item.key());
  return {};
}

}  // namespace

common::Json ToJson(const StorageData& data) {
  common::Json json = common::Json::object();
  common::Json known = common::Json::object();
  for (const auto& [name, version] : data.KnownVersions) known[name] = version;
  json["known_versions"] = std::move(known);
  json["last_notify_date"] = DateText(data.LastNotifyDate);
  json["last_update_date"] = DateText(data.LastUpdateDate);
  common::Json installed = common::Json::object();
  for (const std::string& name : data.InstalledApps) installed[name] = common::Json::object();
  json["installed_apps"] = std::move(installed);
  return json;
}

common::Error FromJson(const common::Json& json, StorageData& data) {
  // A JSON null leaves data untouched and succeeds.
  if (json.is_null()) return {};
  if (!json.is_object()) {
    return common::Errorf("json: cannot unmarshal {} into value of type updater.storageData",
                          common::JsonTypeName(json));
  }
  common::RecordReader reader(json, "storageData");
  reader.TextMap("known_versions", data.KnownVersions);
  // A bad known_versions stops the read before the dates are touched.
  if (common::Error e = reader.Finish()) return e;
  if (common::Error e = ReadDate(json, "last_notify_date", data.LastNotifyDate)) return e;
  if (common::Error e = ReadDate(json, "last_update_date", data.LastUpdateDate)) return e;
  return ReadNameSet(json, "installed_apps", data.InstalledApps);
}

}  // namespace vlbodvar::internal::updater
