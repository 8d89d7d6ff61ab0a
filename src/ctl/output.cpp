#include "ctl/output.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.h"

namespace vlbodvar::ctl {
namespace {

// A member of a JSON object as text: strings as they are, other values as JSON, absent as "".
std::string Member(const common::Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  const common::Json* value = common::FindKey(object, key);
  if (!value || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return common::WriteJson(*value);
}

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
  if (auto json = answer.GetObjectValue()) return *json;
  if (const auto* json = std::get_if<common::Json>(&answer.Value)) return *json;
  return common::Json();
}

// The "val" of the answer as JSON text.
std::string ValueJson(const bus::ZentMessage& answer) {
  auto text = answer.SerializeToJson();
  if (!text) return "";
  auto envelope = common::ParseJson(*text);
  if (!envelope || !envelope->contains("val")) return "";
  return common::WriteJson((*envelope)["val"]);
}

std::string RenderVersions(const common::Json& list) {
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
  if (stage == "planned") {
    const int64_t planned = Number(report, "PlannedCnt");
    text = fmt::format("planned: {} change{}\n", planned, planned == 1 ? "" : "s");
  } else {
    text = fmt::format("{}: {} succeeded, {} failed\n", OrDash(stage), Number(report, "SuccessCnt"),
                       Number(report, "FailedCnt"));
  }
  const std::string errors = Member(report, "Errors");
  size_t start = 0;
  while (start < errors.size()) {
    size_t end = errors.find('\n', start);
    if (end == std::string::npos) end = errors.size();
    text += "  " + errors.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return text;
}

std::string RenderAppReport(const bus::ZentMessage& answer) {
  auto report = answer.GetStrMapValue();
  if (!report) return fmt::format("{}: {}\n", answer.Type, ValueJson(answer));
  auto field = [&](const char* key) {
    auto it = report->find(key);
    return it == report->end() ? std::string() : it->second;
  };
  const std::string state = field("app_status").empty() ? "unknown" : field("app_status");
  if (field("op") == "status") return fmt::format("{}: {}\n", field("app"), state);
  return fmt::format("{}: {} {}, service {}\n", field("app"), field("op"),
                     field("op_status") == "ok" ? "done" : "failed", state);
}

std::string RenderText(const std::string& label, const bus::ZentMessage& answer) {
  auto value = answer.GetStringValue();
  const std::string text = value ? *value : ValueJson(answer);
  const std::string shown = text.empty() ? "(none)" : text;
  return label.empty() ? shown + "\n" : fmt::format("{}: {}\n", label, shown);
}

std::string RenderAnswer(const bus::ZentMessage& answer) {
  if (answer.ValueType == bus::kValueTypeNull) return answer.Type + "\n";
  return fmt::format("{}\n{}\n", answer.Type, ValueJson(answer));
}

std::string ErrorReportText(const bus::ZentMessage& answer) {
  if (answer.Properties) {
    auto it = answer.Properties->find("msg");
    if (it != answer.Properties->end() && !it->second.empty()) return it->second;
  }
  auto value = answer.GetStringValue();
  return value && !value->empty() ? *value : "the daemon reported an error";
}

}  // namespace

Verdict Judge(const bus::ZentMessage& answer) {
  if (answer.Type == "evt.error.report") return {true, ErrorReportText(answer)};
  if (answer.Type == "evt.app.error_report") {
    auto report = answer.GetStrMapValue();
    const std::string text = report && report->count("err_text") ? report->at("err_text") : "";
    return {true, text.empty() ? "the daemon reported an error" : text};
  }
  if (answer.Type == "evt.app.ctrl_report") {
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
  if (answer.Type == "evt.gateway.software_update_report") {
    const common::Json report = ObjectValue(answer);
    if (Number(report, "FailedCnt") > 0) {
      const std::string errors = Member(report, "Errors");
      return {true, errors.empty() ? "some updates failed" : errors};
    }
  }
  return {};
}

std::string Render(Show show, const std::string& label, const bus::ZentMessage& answer,
                   common::Duration elapsed) {
  if (answer.Type == "evt.error.report" || answer.Type == "evt.app.error_report") return "";
  switch (show) {
    case Show::kPing: {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
      return fmt::format("{} answered in {}ms\n",
                         answer.Service.empty() ? kDaemonService : answer.Service, ms.count());
    }
    case Show::kDiscovery:
      return RenderDiscovery({answer});
    case Show::kAppReport:
      return RenderAppReport(answer);
    case Show::kText:
      return RenderText(label, answer);
    case Show::kVersions:
      if (answer.Type != "evt.app.version_report") return RenderAnswer(answer);
      return RenderVersions(ObjectValue(answer));
    case Show::kUpdateRun:
      if (answer.Type == "evt.gateway.software_update_report") {
        return RenderUpdateReport(ObjectValue(answer));
      }
      if (answer.Type == "evt.app.version_report") return RenderVersions(ObjectValue(answer));
      return RenderAnswer(answer);
    case Show::kAnswer:
      return RenderAnswer(answer);
  }
  return RenderAnswer(answer);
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
  std::sort(rows.begin(), rows.end());
  return FormatTable({"NAME", "TYPE", "FULL NAME", "VERSION", "INSTANCE"}, rows);
}

std::string RenderSettings() {
  std::vector<std::vector<std::string>> rows;
  for (const SettingInfo& setting : Settings()) {
    rows.push_back({setting.name, setting.kind, setting.meaning});
  }
  return FormatTable({"KEY", "KIND", "MEANING"}, rows);
}

std::string FormatTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) {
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
      if (i + 1 < widths.size()) out += std::string(widths[i] - cell.size() + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    text += out + "\n";
  };
  line(headers);
  for (const auto& row : rows) line(row);
  return text;
}

}  // namespace vlbodvar::ctl
