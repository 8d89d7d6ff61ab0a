/*
 * Converts the installed-app inventory between records and JSON text, and writes it to disk.
 * Encoding emits one object per record with all six keys. Decoding accepts an array or null and
 * reads each element through a record reader. The writer first saves the current file as the
 * backup, if it decodes, and then replaces the main file.
 */
#include "system/installed_apps_file.h"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/state_file.h"

namespace vlbodvar::system {

std::string EncodeInstalledApps(const std::vector<InstalledAppRecord>& records) {
  common::Json array = common::Json::array();
  for (const auto& record : records) {
    common::Json object = common::Json::object();
    object["AppName"] = record.AppName;
    object["AppVersion"] = record.AppVersion;
    object["AppType"] = record.AppType;
    object["InstanceId"] = record.InstanceId;
    object["InstalledAt"] = record.InstalledAt;
    object["UpdatedAt"] = record.UpdatedAt;
    array.push_back(std::move(object));
  }
  return common::WriteJson(array);
}

common::Result<std::vector<InstalledAppRecord>> DecodeInstalledApps(const std::string& text) {
  auto parsed = common::ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const common::Json& json = parsed.value();
  std::vector<InstalledAppRecord> records;
  // A JSON null decodes to an empty inventory rather than to an error.
  if (json.is_null()) return records;
  if (!json.is_array()) {
    return common::Errorf("json: cannot unmarshal {} into value of type []InstalledAppRecord",
                          common::JsonTypeName(json));
  }
  for (const auto& element : json) {
    InstalledAppRecord record;
    common::RecordReader reader(element, "InstalledAppRecord");
    reader.Text("AppName", record.AppName);
    reader.Text("AppVersion", record.AppVersion);
    reader.Text("AppType", record.AppType);
    reader.Text("InstanceId", record.InstanceId);
    reader.Text("InstalledAt", record.InstalledAt);
    reader.Text("UpdatedAt", record.UpdatedAt);
    // One bad element fails the whole decode; no partial list is returned.
    if (common::Error err = reader.Finish()) return err;
    records.push_back(std::move(record));
  }
  return records;
}

std::string InstalledAppsBackupPath(const std::string& path) {
  return path + ".bak";
}

common::Error WriteInstalledAppsFile(const std::string& path,
                                     const std::vector<InstalledAppRecord>& records) {
  constexpr mode_t kMode = 0600;
  // A missing or unreadable current file simply has nothing worth keeping.
  if (auto current = common::ReadFile(path); current && DecodeInstalledApps(*current)) {
    if (common::Error err =
            common::WriteStateFile(InstalledAppsBackupPath(path), *current, kMode)) {
      return err;
    }
  }
  return common::WriteStateFile(path, EncodeInstalledApps(records), kMode);
}

}  // namespace vlbodvar::system
