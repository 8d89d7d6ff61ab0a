#pragma once

// The records the updater works with: the changes it plans, the rows of a version report, the
// value of an update report and the progress of one change.

#include <string>
#include <vector>

#include "common/json.h"

namespace vlbodvar::internal::updater {

// One change to make, taken from the manifest.
struct Package {
  std::string Name;
  // Empty: the archive's candidate.
  std::string Version;
  // The signed package file in the maker's package storage; empty: from the package archive.
  std::string Path;
  bool Hidden = false;

  bool operator==(const Package&) const = default;
};

// What a run changes; both lists follow the manifest's order.
struct SystemState {
  std::vector<Package> Update;
  std::vector<std::string> Uninstall;
};

inline constexpr const char* kStatusNotInstalled = "not installed";

// One row of a version report.
struct AppVersion {
  std::string Name;                    // "name"
  std::string Status;                  // "status"
  std::string Version;                 // "ver"
  std::string AvailableUpdateVersion;  // "update_ver"
  bool Hidden = false;                 // "hidden"

  bool operator==(const AppVersion&) const = default;
};

using AppVersionsReport = std::vector<AppVersion>;

inline constexpr const char* kStagePlanned = "planned";
inline constexpr const char* kStageExecuted = "executed";

// The value of an update report; its JSON keys are the field names.
struct UpdateReport {
  std::string Stage;
  int PlannedCnt = 0;
  int SuccessCnt = 0;
  int FailedCnt = 0;
  std::string Errors;

  bool operator==(const UpdateReport&) const = default;
};

// One change of a run as it starts and ends, for people who follow a run. Nothing depends on
// it: the update reports stay the run's account.
inline constexpr const char* kActionInstall = "install";
inline constexpr const char* kActionUninstall = "uninstall";
inline constexpr const char* kProgressStarted = "started";
inline constexpr const char* kProgressDone = "done";
inline constexpr const char* kProgressFailed = "failed";

struct Progress {
  std::string Name;     // "name"
  std::string Version;  // "version"; empty for an uninstall or the archive's candidate
  std::string Action;   // "action": install or uninstall
  std::string Stage;    // "stage": started, done or failed
  std::string Error;    // "error": the failure's text, empty otherwise

  bool operator==(const Progress&) const = default;
};

common::Json ToJson(const AppVersion& row);
common::Json ToJson(const Progress& progress);
common::Json ToJson(const AppVersionsReport& report);
common::Json ToJson(const UpdateReport& report);

}  // namespace vlbodvar::internal::updater
