/*
 * Converts the registry's stored state to and from JSON for the state file. Writing uses null for
 * no manifest and kZeroDate for no date. Reading leaves a field unchanged when its key is missing,
 * turns a null manifest into none, and maps an unreadable or out-of-range date to none, so the
 * manifest counts as stale and the load does not fail.
 */
#include "internal/registry/state.h"

#include "bus/time_text.h"
#include "common/time_rfc3339_nano.h"

namespace vlbodvar::internal::registry {
namespace {

// The span a nanosecond wall clock holds (about 1678 to 2261); anything outside is no date.
bool Representable(const bus::Time& time) {
  using namespace std::chrono;
  // The nanosecond clock's maximum in whole seconds, less one second, leaves room for the
  // fractional part on top of the seconds; the strict comparisons exclude both bounds.
  const auto limit = duration_cast<seconds>(system_clock::duration::max()) - seconds(1);
  return time.seconds.time_since_epoch() < limit && time.seconds.time_since_epoch() > -limit;
}

}  // namespace

common::Json ToJson(const StorageData& data) {
  common::Json json = common::Json::object();
  json["manifest"] = data.Manifest ? ToJson(*data.Manifest) : common::Json(nullptr);
  json["date"] = data.Date ? common::FormatRfc3339NanoLocal(*data.Date) : kZeroDate;
  return json;
}

common::Error FromJson(const common::Json& json, StorageData& data) {
  if (json.is_null()) return {};
  if (!json.is_object()) {
    return common::Errorf("json: cannot unmarshal {} into value of type registry.storageData",
                          common::JsonTypeName(json));
  }
  // A missing key keeps data.Manifest as it was; a failing manifest returns before the date is
  // read.
  if (const common::Json* manifest = common::FindKey(json, "manifest"); manifest != nullptr) {
    if (manifest->is_null()) {
      data.Manifest = nullptr;
    } else {
      Manifest decoded;
      if (common::Error e = FromJson(*manifest, decoded)) return e;
      data.Manifest = std::make_shared<const Manifest>(std::move(decoded));
    }
  }
  if (const common::Json* date = common::FindKey(json, "date"); date != nullptr) {
    if (!date->is_string()) {
      return common::Errorf("json: cannot unmarshal {} into field storageData.date of type time",
                            common::JsonTypeName(*date));
    }
    // ParseTime reports a bad text through `valid` rather than an error; kZeroDate lies far
    // outside the limit, so a written zero date reads back as no date.
    const bus::Time parsed = bus::ParseTime(date->get<std::string>());
    if (parsed.valid && Representable(parsed)) {
      data.Date = parsed.ToTimePoint();
    } else {
      data.Date.reset();
    }
  }
  return {};
}

}  // namespace vlbodvar::internal::registry
