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

// When a request is done.
enum class Collect {
  kFirstAnswer,  // the first answer
  kDiscovery,    // every report that arrives shortly after the first one (several apps answer)
  kUpdateRun,    // update reports as they come, until the version report or an error report
};

// How the answers are shown.
enum class Show {
  kPing,
  kDiscovery,
  kAppReport,
  kText,      // a text value: a setting, the log level, the timezone
  kVersions,  // the version report as a table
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
  // What is shown before a text value ("task_check_interval", "time zone"); empty for none.
  std::string label;
};

// A setting the daemon lets other apps read and change.
struct SettingInfo {
  std::string name;
  std::string kind;  // "duration" or "strategy"
  std::string meaning;
};
const std::vector<SettingInfo>& Settings();

// The request for the command words (the command first). Fails with a text for the user when
// the words do not make a command; the caller prints the command's usage with it.
common::Result<Request> BuildRequest(const std::vector<std::string>& words);

}  // namespace vlbodvar::ctl
