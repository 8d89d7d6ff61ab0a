/*
 * Turns the daemon's answers into what vlbctl prints and decides which answers count as failures.
 * Render returns nothing for error reports, and Judge supplies their text for standard error, so
 * Run's exit status and printed error come from one verdict. Values are read either as string maps
 * or, through ObjectValue, as JSON. Member and Number read JSON fields forgivingly: a missing or
 * mistyped field becomes empty text, a dash or zero rather than an error. All tables go through
 * FormatTable, and Summary squeezes the same renderings into one line for following the daemon.
 */
#include "ctl/output.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.h"

namespace vlbodvar::ctl {
namespace {

// A member of a JSON object as text: strings as they are, other values as JSON, absent as "".
std::string Member(const common::Json& object, std::string_view key) {
  // Never fails. A non-object, a missing key and a null all give "". A string comes without
  // quotes, and any other value as its JSON text, so 3 gives "3".
  if (!object.is_object()) return "";
  const common::Json* value = common::FindKey(object, key);
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return common::WriteJson(*value);
}

// Only integer members count; a missing key, a string or a non-integer number reads as 0.
int64_t Number(const common::Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const common::Json* value = common::FindKey(object, key);
  return value && value->is_number_integer() ? value->get<int64_t>() : 0;
}

std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

// An object value as read off the bus (raw text), or as built in this process (a Json value).
common::Json ObjectValue(const bus::ZentMessage& answer) {
  // Tries the parsed raw text first, then a Json held in the value variant. Anything else gives a
  // default Json, which Member reads as having no fields.
  if (auto json = answer.GetObjectValue()) return *json;
  if (const auto* json = std::get_if<common::Json>(&answer.Value)) return *json;
  return common::Json();
}

// The "val" of the answer as JSON text.
std::string ValueJson(const bus::ZentMessage& answer) {
  // Serializes the whole envelope and parses it back to pick out "val", so it works for every
  // value type. A failed serialization or a missing "val" gives "".
  auto text = answer.SerializeToJson();
  if (!text) return "";
  auto envelope = common::ParseJson(*text);
  if (!envelope || !envelope->contains("val")) return "";
  return common::WriteJson((*envelope)["val"]);
}

std::string RenderVersions(const common::Json& list) {
  // A non-array and an empty list print the same line. Every cell but the name shows - when it is
  // empty.
  if (!list.is_array() || list.empty()) return "no managed packages\n";
  std::vector<std::vector<std::string>> rows;
  for (const common::Json& row : list) {
    rows.push_back({Member(row, "name"), OrDash(Member(row, "status")), OrDash(Member(row, "ver")),
                    OrDash(Member(row, "update_ver"))});
  }
  return FormatTable({"NAME", "STATUS", "INSTALLED", "AVAILABLE"}, rows);
}

std::string RenderUpdateReport(const common::Json& report) {
  const std::string stage = Member(report, "Stage");
  std::string text;
  // Only the "planned" stage counts changes, with a plural s unless exactly one: "planned: 2
  // changes". Any other stage, even a missing one, shows counts: "-: 0 succeeded, 0 failed".
  if (stage == "planned") {
    const int64_t planned = Number(report, "PlannedCnt");
    text = fmt::format("planned: {} change{}\n", planned, planned == 1 ? "" : "s");
  } else {
    text = fmt::format("{}: {} succeeded, {} failed\n", OrDash(stage), Number(report, "SuccessCnt"),
                       Number(report, "FailedCnt"));
  }
  const std::string errors = Member(report, "Errors");
  // Errors holds one message per line; each becomes a line indented by two blanks. A trailing line
  // feed adds no empty line, because start then equals the size.
  size_t start = 0;
  while (start < errors.size()) {
    size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    text += "  " + errors.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return text;
}

// "install bexmo 1.0.2: started", "uninstall old: failed: <error>".
std::string ProgressLine(const common::Json& progress) {
  // The blank before the version is added only with a version, so an empty one gives "uninstall
  // old: done".
  const std::string version = Member(progress, "version");
  std::string line = fmt::format(
      "{} {}{}: {}", OrDash(Member(progress, "action")), OrDash(Member(progress, "name")),
      version.empty() ? "" : " " + version, OrDash(Member(progress, "stage")));
  const std::string error = Member(progress, "error");
  if (!error.empty()) line += ": " + error;
  return line;
}

// The rows of a version report that name `app` (all rows when `app` is empty).
common::Json RowsOf(const common::Json& list, const std::string& app) {
  // Returns the list unchanged when no app is named or it is not an array. Otherwise it returns a
  // new array of the rows whose name matches exactly, which may be empty.
  if (app.empty() || !list.is_array()) return list;
  common::Json rows = common::Json::array();
  for (const common::Json& row : list) {
    if (Member(row, "name") == app) rows.push_back(row);
  }
  return rows;
}

std::string RenderAppReport(const bus::ZentMessage& answer) {
  auto report = answer.GetStrMapValue();
  // An answer whose value is not a string map prints as its type and raw value.
  if (!report) return fmt::format("{}: {}\n", answer.Type, ValueJson(answer));
  auto field = [&](const char* key) {
    auto it = report->find(key);
    return it == report->end() ? std::string() : it->second;
  };
  // A missing app_status reads "unknown". A status operation prints only the state: "bexmo:
  // active". Any other operation prints "bexmo: restart done, service active", or failed for any
  // op_status but "ok", including a missing one.
  const std::string state = field("app_status").empty() ? "unknown" : field("app_status");
  if (field("op") == "status") return fmt::format("{}: {}\n", field("app"), state);
  return fmt::format("{}: {} {}, service {}\n", field("app"), field("op"),
                     field("op_status") == "ok" ? "done" : "failed", state);
}

std::string RenderText(const std::string& label, const bus::ZentMessage& answer) {
  auto value = answer.GetStringValue();
  // A string value prints as it is and any other value as its JSON. An empty result shows
  // "(none)", so the line never ends after a colon.
  const std::string text = value ? *value : ValueJson(answer);
  const std::string shown = text.empty() ? "(none)" : text;
  return label.empty() ? shown + "\n" : fmt::format("{}: {}\n", label, shown);
}

std::string RenderAnswer(const bus::ZentMessage& answer, bool pretty = false) {
  // A null value prints only the type line. With pretty, the JSON is re-parsed and indented, and
  // it stays compact if it does not parse.
  if (answer.ValueType == bus::kValueTypeNull) return answer.Type + "\n";
  std::string value = ValueJson(answer);
  if (pretty) {
    if (auto json = common::ParseJson(value)) value = common::WriteJsonIndented(*json);
  }
  return fmt::format("{}\n{}\n", answer.Type, value);
}

// What an update run sends, as `software-update` and the app operations show it.
std::string RenderUpdateRun(const bus::ZentMessage& answer, const std::string& app) {
  // Returns "" for any type outside an update run, so each caller picks its own fallback.
  if (answer.Type == kUpdateReportType) return RenderUpdateReport(ObjectValue(answer));
  if (answer.Type == kUpdateProgressType) return "  " + ProgressLine(ObjectValue(answer)) + "\n";
  if (answer.Type == kVersionReportType) {
    const common::Json rows = RowsOf(ObjectValue(answer), app);
    // An app the report does not list is shown by its app report alone.
    if (!app.empty() && rows.empty()) return "";
    return RenderVersions(rows);
  }
  return "";
}

std::string ErrorReportText(const bus::ZentMessage& answer) {
  // A non-empty "msg" property wins over the value; with neither, the generic text is used.
  if (answer.Properties) {
    auto it = answer.Properties->find("msg");
    if (it != answer.Properties->end() && !it->second.empty()) return it->second;
  }
  auto value = answer.GetStringValue();
  return value && !value->empty() ? *value : "the daemon reported an error";
}

}  // namespace

Verdict Judge(const bus::ZentMessage& answer) {
  // Error reports always fail. An app report fails unless op_status is exactly "ok", and its
  // message reads "OP APP: ERROR", e.g. "restart bexmo: operation failed" when op_error is absent.
  if (answer.Type == kErrorReportType) return {true, ErrorReportText(answer)};
  if (answer.Type == kAppErrorReportType) {
    auto report = answer.GetStrMapValue();
    const std::string text = report && report->count("err_text") ? report->at("err_text") : "";
    return {true, text.empty() ? "the daemon reported an error" : text};
  }
  if (answer.Type == kAppReportType) {
    auto report = answer.GetStrMapValue();
    if (!report) return {true, "unreadable app report"};
    const auto status = report->find("op_status");
    if (status == report->end() || status->second != "ok") {
      const auto error = report->find("op_error");
      std::string text = error == report->end() ? "" : error->second;
      if (text.empty()) text = "operation failed";
      return {true, fmt::format("{} {}: {}", report->count("op") ? report->at("op") : "",
                                report->count("app") ? report->at("app") : "", text)};
    }
  }
  // An update report fails only with a positive integer FailedCnt; a missing or zero count passes.
  if (answer.Type == kUpdateReportType) {
    const common::Json report = ObjectValue(answer);
    if (Number(report, "FailedCnt") > 0) {
      const std::string errors = Member(report, "Errors");
      return {true, errors.empty() ? "some updates failed" : errors};
    }
  }
  // Every other type, and each passing case above, gets the default Verdict: not failed, with no
  // error.
  return {};
}

std::string Render(Show show, const std::string& label, const bus::ZentMessage& answer,
                   common::Duration elapsed, bool pretty) {
  // Error reports render as nothing; their text reaches standard error through Judge, so it is not
  // printed twice.
  if (answer.Type == kErrorReportType || answer.Type == kAppErrorReportType) return "";
  switch (show) {
    case Show::kPing: {
      // Elapsed is cut to whole milliseconds. An answer without a service is shown as
      // kDaemonService.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
      return fmt::format("{} answered in {}ms\n",
                         answer.Service.empty() ? kDaemonService : answer.Service, ms.count());
    }
    case Show::kDiscovery:
      return RenderDiscovery({answer});
    case Show::kAppReport:
      // For an app operation the label is the app. Update reports and progress lines are shown as
      // an update run. A version report is cut to that app's rows, or hidden when it does not list
      // the app. Any other message falls to RenderAppReport.
      if (answer.Type != kAppReportType) {
        const std::string run = RenderUpdateRun(answer, label);
        if (!run.empty() || answer.Type == kVersionReportType) return run;
      }
      return RenderAppReport(answer);
    case Show::kText:
      return RenderText(label, answer);
    case Show::kVersions:
      if (answer.Type != kVersionReportType) return RenderAnswer(answer);
      return RenderVersions(ObjectValue(answer));
    case Show::kUpdateRun: {
      const std::string run = RenderUpdateRun(answer, "");
      return run.empty() ? RenderAnswer(answer) : run;
    }
    case Show::kAnswer:
      return RenderAnswer(answer, pretty);
  }
  return RenderAnswer(answer, pretty);
}

std::string Summary(const bus::ZentMessage& message) {
  const std::string& type = message.Type;
  if (type == kUpdateReportType) {
    // One line: the errors follow the counts.
    const std::string lines = RenderUpdateReport(ObjectValue(message));
    std::string text;
    size_t start = 0;
    // Joins the lines of RenderUpdateReport into one. The first line stays, the first error
    // follows after a colon and each later one after a semicolon, with its indent cut off.
    // Example: "-: 0 succeeded, 2 failed", "  a", "  b" give "-: 0 succeeded, 2 failed: a; b".
    for (size_t end = lines.find('\n'); end != std::string::npos;
         start = end + 1, end = lines.find('\n', start)) {
      std::string line = lines.substr(start, end - start);
      if (start == 0) {
        text = line;
      } else {
        text += (start == lines.find('\n') + 1 ? ": " : "; ") + line.substr(2);
      }
    }
    return text;
  }
  if (type == kUpdateProgressType) return ProgressLine(ObjectValue(message));
  if (type == kVersionReportType) {
    const common::Json list = ObjectValue(message);
    std::vector<std::string> rows;
    // A non-array list counts as empty. Each row reads as name, version and an update note, e.g.
    // "bexmo 1.0.2 (update 1.0.3), lumra -".
    for (const common::Json& row : list.is_array() ? list : common::Json::array()) {
      const std::string update = Member(row, "update_ver");
      rows.push_back(fmt::format("{} {}{}", Member(row, "name"), OrDash(Member(row, "ver")),
                                 update.empty() ? "" : " (update " + update + ")"));
    }
    std::string text;
    for (const std::string& row : rows) text += (text.empty() ? "" : ", ") + row;
    return rows.empty() ? "no managed packages" : text;
  }
  if (type == kAppReportType) {
    std::string text = RenderAppReport(message);
    // Drops the line feed that ends RenderAppReport's text.
    if (!text.empty()) text.pop_back();
    return text;
  }
  if (type == kErrorReportType || type == kAppErrorReportType) return Judge(message).error;
  if (type == "evt.notification.report") {
    auto value = message.GetStrMapValue();
    if (value) {
      // Shows the event name followed by the content, or the event name alone when there is no
      // content.
      const std::string event = value->count("EventName") ? value->at("EventName") : "";
      const std::string content = value->count("MessageContent") ? value->at("MessageContent") : "";
      return content.empty() ? event : event + " " + content;
    }
  }
  if (auto text = message.GetStringValue()) return *text;
  if (message.ValueType == bus::kValueTypeNull) return "";
  return ValueJson(message);
}

std::string RenderDiscovery(const std::vector<bus::ZentMessage>& reports) {
  std::vector<std::vector<std::string>> rows;
  for (const bus::ZentMessage& report : reports) {
    const common::Json resource = ObjectValue(report);
    rows.push_back({OrDash(Member(resource, "resource_name")),
                    OrDash(Member(resource, "resource_type")),
                    OrDash(Member(resource, "resource_full_name")),
                    OrDash(Member(resource, "version")), OrDash(Member(resource, "instance_id"))});
  }
  // Rows sort as whole vectors: by name, then by type, then by the later columns.
  std::sort(rows.begin(), rows.end());
  return FormatTable({"NAME", "TYPE", "FULL NAME", "VERSION", "INSTANCE"}, rows);
}

std::string RenderSettings(const std::map<std::string, std::string>& values) {
  std::vector<std::vector<std::string>> rows;
  for (const SettingInfo& setting : Settings()) {
    const auto value = values.find(setting.name);
    // Rows follow the order of Settings(). A setting the daemon did not give shows ?, and values
    // under other names are not shown.
    rows.push_back({setting.name, value == values.end() ? "?" : value->second, setting.meaning});
  }
  return FormatTable({"KEY", "VALUE", "MEANING"}, rows);
}

std::string FormatTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) {
  // Each column is as wide as its widest cell, header included. Cells beyond the header count are
  // ignored, and short rows are filled with empty cells.
  std::vector<size_t> widths;
  for (const std::string& header : headers) widths.push_back(header.size());
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  std::string text;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string cell = i < cells.size() ? cells[i] : "";
      out += cell;
      // Every column but the last is padded to its width plus two blanks. Example: headers KEY and
      // VALUE with the row a, 10 give widths 3 and 5, so the lines read "KEY  VALUE" and "a
      // 10".
      if (i + 1 < widths.size()) out += std::string(widths[i] - cell.size() + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // Trailing blanks, including those left by empty last cells, were removed before the line
    // feed.
    text += out + "\n";
  };
  line(headers);
  for (const auto& row : rows) line(row);
  return text;
}

}  // namespace vlbodvar::ctl
