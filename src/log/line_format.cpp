/*
 * Turns one log record into a finished line ending in a newline, either coloured text for a
 * terminal or a JSON object. The text form shows a four-letter level tag in the level's ANSI
 * colour and the local time in brackets. Then comes the message padded to 44 columns, and the
 * fields sorted by key as key=value, with any value that is not plain quoted. The JSON form puts
 * the fields beside level, msg and time, renames fields that would clash with those three, and
 * sorts the keys before building the object.
 */
#include "log/line_format.h"

#include <algorithm>

#include "common/json.h"
#include "common/time_format.h"

namespace vlbodvar::log {
namespace {

// Any value outside the listed levels falls through to UNKN.
std::string_view ShortLevel(Level level) {
  switch (level) {
    case Level::kPanic:
      return "PANI";
    case Level::kFatal:
      return "FATA";
    case Level::kError:
      return "ERRO";
    case Level::kWarning:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBU";
    case Level::kTrace:
      return "TRAC";
  }
  return "UNKN";
}

// ANSI colour codes. Error, fatal and panic share one code, debug and trace share another, and an
// unlisted level gets the info code.
int LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kTrace:
      return 37;
    case Level::kWarning:
      return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      return 31;
    case Level::kInfo:
      return 36;
  }
  return 36;
}

// Letters, digits and -._/@^+ pass bare; anything else, or an empty value, gets quoted. Example:
// v1.2 stays bare, while "two words" is quoted.
bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  return std::any_of(text.begin(), text.end(), [](char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    return !plain;
  });
}

// Stable, so fields with the same key keep the order they were given in.
Fields Sorted(const Fields& fields) {
  Fields sorted = fields;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field& a, const Field& b) { return a.key < b.key; });
  return sorted;
}

// Example: "done\n\n" becomes "done", so the padding and the fields stay on the message's line.
std::string_view TrimTrailingNewlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point time, char separator) {
  // The RFC 3339 text without its zone: "2024-05-01T14:03:09.12+02:00" becomes
  // "2024-05-01T14:03:09.12".
  std::string out = common::FormatRfc3339Local(time, true);
  // A UTC time ends in Z, so "...09.12Z" loses one character; an offset such as +02:00 loses six.
  out.resize(out.back() == 'Z' ? out.size() - 1 : out.size() - 6);
  // The text form keeps the T as separator; the JSON form passes a space.
  out[out.find('T')] = separator;
  return out;
}

std::string FormatTextLine(Level level, std::chrono::system_clock::time_point time,
                           std::string_view message, const Fields& fields) {
  const int color = LevelColor(level);
  // {:<44} pads short messages so that the fields of successive lines start in one column; longer
  // messages push the fields to the right.
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{}] {:<44}", color, ShortLevel(level),
                                 FormatLocalTimestamp(time, 'T'), TrimTrailingNewlines(message));
  for (const Field& field : Sorted(fields)) {
    line += fmt::format(" \x1b[{}m{}\x1b[0m=", color, field.key);
    if (NeedsQuoting(field.value)) {
      // Quoted values are written as JSON strings, so quotes and control characters come out
      // escaped.
      line += common::WriteJson(common::Json(field.value));
    } else {
      line += field.value;
    }
  }
  line += '\n';
  return line;
}

std::string FormatJsonLine(Level level, std::chrono::system_clock::time_point time,
                           std::string_view message, const Fields& fields) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const Field& field : fields) {
    // Example: a field named msg becomes fields.msg, so it cannot replace the message.
    const bool clashes = field.key == "level" || field.key == "msg" || field.key == "time";
    entries.emplace_back(clashes ? "fields." + field.key : field.key, field.value);
  }
  entries.emplace_back("level", std::string(LevelName(level)));
  entries.emplace_back("msg", std::string(message));
  entries.emplace_back("time", FormatLocalTimestamp(time, ' '));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  common::Json object = common::Json::object();
  for (auto& [key, value] : entries) object[key] = value;
  return common::WriteJson(object) + "\n";
}

}  // namespace vlbodvar::log
