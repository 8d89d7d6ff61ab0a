#include "bus/json_write.h"

#include <charconv>
#include <cmath>

#include "bus/json_scan.h"

namespace vlbodvar::bus::json_write {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at `i`, or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

common::Error CheckEncodable(const common::Json& value) {
  switch (value.type()) {
    case common::Json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) {
        return common::Errorf("json: unsupported value: {}", value.get<double>());
      }
      return {};
    case common::Json::value_t::binary:
    case common::Json::value_t::discarded:
      return common::Error("json: unsupported value");
    case common::Json::value_t::array:
    case common::Json::value_t::object:
      for (const auto& item : value) {
        if (auto err = CheckEncodable(item)) return err;
      }
      return {};
    default:
      return {};
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = Utf8Length(text, i);
      if (len == 0) {
        // Rare: let the JSON library apply its replacement rules to the whole text.
        out.resize(start);
        out += common::WriteJson(common::Json(std::string(text)));
        return;
      }
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(i, len));
      }
      i += len - 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    const size_t len = Utf8Length(text, i);
    if (len == 0) return false;
    i += len - 1;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string quoted;
  AppendString(quoted, text);
  return json_scan::DecodeString(quoted);
}

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

common::Error AppendFloat(std::string& out, double value) {
  if (!std::isfinite(value)) return common::Errorf("json: unsupported value: {}", value);
  out += common::Json(value).dump();
  return {};
}

common::Error AppendJson(std::string& out, const common::Json& value) {
  if (auto err = CheckEncodable(value)) return err;
  out += common::WriteJson(value);
  return {};
}

}  // namespace vlbodvar::bus::json_write
