#include "bus/json_write.h"

#include <charconv>

namespace vlbodvar::bus::json_write {

// Strings, UTF-8 repair and documents are the program's one JSON writer (common/json.h); only
// the envelope's own scalars are written here.

void AppendString(std::string& out, std::string_view text) {
  common::AppendJsonString(out, text);
}

bool IsValidUtf8(std::string_view text) {
  return common::IsValidUtf8(text);
}

std::string SanitizeUtf8(std::string_view text) {
  if (common::IsValidUtf8(text)) return std::string(text);
  return common::ReplaceInvalidUtf8(text);
}

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

common::Error AppendFloat(std::string& out, double value) {
  return common::AppendJson(out, common::Json(value));
}

common::Error AppendJson(std::string& out, const common::Json& value) {
  return common::AppendJson(out, value);
}

}  // namespace vlbodvar::bus::json_write
