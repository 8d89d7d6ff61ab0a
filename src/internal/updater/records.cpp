/*
 * Turns the updater's records into the JSON sent in its reports. Each key is written explicitly,
 * so renaming a field leaves the wire format unchanged.
 */
#include "internal/updater/records.h"

namespace vlbodvar::internal::updater {

common::Json ToJson(const AppVersion& row) {
  common::Json json = common::Json::object();
  json["name"] = row.Name;
  json["status"] = row.Status;
  json["ver"] = row.Version;
  json["update_ver"] = row.AvailableUpdateVersion;
  json["hidden"] = row.Hidden;
  return json;
}

common::Json ToJson(const Progress& progress) {
  common::Json json = common::Json::object();
  json["name"] = progress.Name;
  json["version"] = progress.Version;
  json["action"] = progress.Action;
  json["stage"] = progress.Stage;
  json["error"] = progress.Error;
  return json;
}

common::Json ToJson(const AppVersionsReport& report) {
  // An empty report becomes an empty array [] rather than null.
  common::Json json = common::Json::array();
  for (const AppVersion& row : report) json.push_back(ToJson(row));
  return json;
}

common::Json ToJson(const UpdateReport& report) {
  common::Json json = common::Json::object();
  // Unlike the other records, these keys are capitalised to match the field names.
  json["Stage"] = report.Stage;
  json["PlannedCnt"] = report.PlannedCnt;
  json["SuccessCnt"] = report.SuccessCnt;
  json["FailedCnt"] = report.FailedCnt;
  json["Errors"] = report.Errors;
  return json;
}

}  // namespace vlbodvar::internal::updater
