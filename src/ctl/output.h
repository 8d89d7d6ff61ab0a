#pragma once

// How vlbctl shows answers to people: short lines and aligned tables. Whether an answer means
// success is decided here too, so the exit status and the printed error agree.

#include <map>
#include <string>
#include <vector>

#include "bus/zent_message.h"
#include "common/duration.h"
#include "ctl/commands.h"

namespace vlbodvar::ctl {

struct Verdict {
  bool failed = false;
  std::string error;  // for standard error when failed
};

// An error report, an app error report, an app report whose "op_status" is not "ok", or an
// executed update report with failed changes, is a failure.
Verdict Judge(const bus::ZentMessage& answer);

// The readable form of one answer (ending in a line feed), empty for an answer that only
// carries a failure. `label` names a text value or the app of an app operation; `elapsed` is
// the time the answer took; `pretty` indents the JSON of an answer shown as it is.
std::string Render(Show show, const std::string& label, const bus::ZentMessage& answer,
                   common::Duration elapsed, bool pretty = false);

// One line (without its line feed) that says what a message of the daemon is about, for
// following the daemon: "RUNNING", "planned: 2 changes", "install bexmo 1.0.2: done".
std::string Summary(const bus::ZentMessage& message);

// The discovery reports as one table.
std::string RenderDiscovery(const std::vector<bus::ZentMessage>& reports);

// The settings `config list` prints, with the values the daemon gave (by setting name; "?" for
// a setting it did not give).
std::string RenderSettings(const std::map<std::string, std::string>& values);

// Columns padded to their widest cell, two blanks apart, no trailing blanks.
std::string FormatTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows);

}  // namespace vlbodvar::ctl
