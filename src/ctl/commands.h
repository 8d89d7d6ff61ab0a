#pragma once

// vlbctl's commands: each maps its words to one Zent request (type, service, value, topic) and
// says how the answers are collected and printed.

#include <string>
#include <vector>

#include "bus/zent_message.h"
#include "common/result.h"

namespace vlbodvar::ctl {

inline constexpr const char* kDaemonService = "vlbodvar";
inline constexpr const char* kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
inline constexpr const char* kEventTopic = "pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1";
inline constexpr const char* kDiscoveryTopic = "pt:j1/mt:cmd/rt:discovery";
// The notification app's event topic, where the daemon's user notifications go.
inline constexpr const char* kNotificationTopic = "pt:j1/mt:evt/rt:app/rn:calm_heron/ad:1";
// Every private response topic of every app: the daemon's answers to others.
inline constexpr const char* kAllResponseTopics = "pt:j1/mt:rsp/#";

// Answer and event types vlbctl reads.
inline constexpr const char* kUpdateReportType = "evt.gateway.software_update_report";
inline constexpr const char* kUpdateProgressType = "evt.gateway.software_update_progress";
// The property of a progress event that holds the uid of the request whose run it reports.
inline constexpr const char* kProgressRequestProperty = "request_uid";
inline constexpr const char* kVersionReportType = "evt.app.version_report";
inline constexpr const char* kAppReportType = "evt.app.ctrl_report";
inline constexpr const char* kAppErrorReportType = "evt.app.error_report";
inline constexpr const char* kErrorReportType = "evt.error.report";
// The envelope property that makes a locked operation wait for its turn instead of being
// skipped while another one runs.
inline constexpr const char* kWaitProperty = "blocking_op";

// When a request is done.
enum class Collect {
  kFirstAnswer,   // the first answer
  kDiscovery,     // every report that arrives shortly after the first one (several apps answer)
  kUpdateRun,     // update reports and progress as they come, until the version report or an
                  // error report
  kAppOperation,  // everything an app operation sends until the app report or an error report
};

// How the answers are shown.
enum class Show {
  kPing,
  kDiscovery,
  kAppReport,  // the app report, and the update run of an install or update of the app
  kText,       // a text value: a setting, the log level, the timezone
  kVersions,   // the version report as a table
  kUpdateRun,
  kAnswer,  // any answer: its type and value
};

struct Request {
  std::string topic;
  bus::ZentMessage message;
  Collect collect = Collect::kFirstAnswer;
  Show show = Show::kAnswer;
  // The daemon may answer on its event topic instead of the private response topic.
  bool watch_event_topic = false;
  // What is shown before a text value ("task_check_interval", "time zone"), or the app of an
  // app operation; empty for none.
  std::string label;
  // Whether the daemon skips the command without a word while another operation runs (unless
  // the request asks to wait).
  bool takes_lock = false;
};

// A setting the daemon lets other apps read and change.
struct SettingInfo {
  std::string name;
  std::string kind;  // "duration" or "strategy"
  std::string meaning;
};
const std::vector<SettingInfo>& Settings();
const SettingInfo* FindSetting(const std::string& name);

// The words of the command line's tables, shared by the parser, the help and the completion.
const std::vector<std::string>& AppOperations();
const std::vector<std::string>& ConfigActions();
const std::vector<std::string>& LogLevels();
// The command names BuildRequest knows, then those vlbctl answers itself ("watch", "help").
std::vector<std::string> CommandNames();

// Whether the daemon handles `message` under its operation lock, so that it skips the message
// without an answer while another operation runs.
bool TakesOperationLock(const bus::ZentMessage& message);

// Marks the request to wait for the operation lock instead of being skipped.
void AskToWait(bus::ZentMessage& message);

// The request for the command words (the command first). Fails with a text for the user when
// the words do not make a command; the caller prints the command's usage with it.
common::Result<Request> BuildRequest(const std::vector<std::string>& words);

}  // namespace vlbodvar::ctl
