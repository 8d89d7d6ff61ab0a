/*
 * JSON reading and writing over nlohmann ordered_json, with its own writer so that each string
 * passes through AppendJsonString. ScanUtf8 classifies a non-ASCII position as a well-formed
 * sequence or as a maximal ill-formed subpart; the escaper, IsValidUtf8 and ReplaceInvalidUtf8 all
 * step through text with it, so they agree on what is invalid and on how many bytes one U+FFFD
 * replaces. Write recurses over arrays and objects, and its strict flag decides whether non-finite
 * numbers and binary values fail or are written anyway.
 */
#include "common/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace vlbodvar::common {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

unsigned char Byte(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// What stands at byte `i` (>= 0x80): a well-formed sequence of `valid` bytes, or an ill-formed
// one whose maximal subpart is `invalid` bytes long (then replaced by one U+FFFD).
struct Utf8Step {
  size_t valid = 0;
  size_t invalid = 0;
};

// Called only for a byte of 0x80 or more. Bytes 0x80–0xC1 and 0xF5–0xFF never start a sequence and
// count as one invalid byte. Only the first continuation byte gets the narrowed range: "\xE0\x80"
// fails at k=1 and gives {0,1}, so only 0xE0 is replaced and 0x80 later gets its own U+FFFD.
Utf8Step ScanUtf8(std::string_view s, size_t i) {
  const unsigned char lead = Byte(s, i);
  size_t continuations = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return {0, 1};
  }
  for (size_t k = 1; k <= continuations; ++k) {
    // A sequence cut off by the end of the text is one ill-formed subpart: a trailing "\xE2\x82"
    // gives {0,2}, so one U+FFFD stands for both bytes.
    if (i + k >= s.size()) return {0, k};
    const unsigned char next = Byte(s, i + k);
    if (next < low || next > high) return {0, k};
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, 0};
}

void AppendEscape(std::string& out, unsigned char c) {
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
    default: {
      // Control characters and <, >, & (which break HTML and script contexts).
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// Compact when `indent` is false; otherwise one tab per level, "key": value, as the JSON library
// writes it. `strict` refuses values without a JSON form instead of writing null.
Error Write(std::string& out, const Json& value, bool strict, bool indent, int level) {
  using Type = Json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return {};
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Type::number_integer: {
      // 24 bytes is room for the longest int64, the 20 characters of its minimum, so to_chars
      // cannot run out of space.
      char buf[24];
      const auto result = std::to_chars(buf, buf + sizeof buf, value.get<int64_t>());
      out.append(buf, result.ptr);
      return {};
    }
    case Type::number_unsigned: {
      char buf[24];
      const auto result = std::to_chars(buf, buf + sizeof buf, value.get<uint64_t>());
      out.append(buf, result.ptr);
      return {};
    }
    case Type::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) {
        if (strict) return Errorf("json: unsupported value: {}", number);
        out += "null";
        return {};
      }
      out += value.dump();  // the library's shortest round-trip form
      return {};
    }
    case Type::string:
      AppendJsonString(out, value.get_ref<const std::string&>());
      return {};
    case Type::array:
    case Type::object: {
      const bool object = value.is_object();
      // Empty containers are written as "{}" or "[]" without a line feed, even when indenting.
      if (value.empty()) {
        out += object ? "{}" : "[]";
        return {};
      }
      out += object ? '{' : '[';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) {
          out += '\n';
          // Each member sits one level deeper than its brackets; the closing bracket is indented
          // to `level`.
          out.append(static_cast<size_t>(level + 1), '\t');
        }
        if (object) {
          AppendJsonString(out, it.key());
          out += indent ? ": " : ":";
        }
        // The first failing member ends the write, leaving `out` with a partial document.
        if (auto error = Write(out, it.value(), strict, indent, level + 1)) return error;
      }
      if (indent) {
        out += '\n';
        out.append(static_cast<size_t>(level), '\t');
      }
      out += object ? '}' : ']';
      return {};
    }
    default:  // binary and discarded values
      if (strict) return Error("json: unsupported value");
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return {};
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // Plain bytes are copied in batches: the pending run from `run` to `i` is flushed only before an
  // escape or a replacement.
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = Byte(text, i);
    if (c >= 0x80) {
      const Utf8Step step = ScanUtf8(text, i);
      if (step.valid == 0) {
        out.append(text.substr(run, i - run));
        out += kReplacement;
        i += step.invalid;
        run = i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript string literals.
      if (step.valid == 3 && c == 0xE2 && Byte(text, i + 1) == 0x80 &&
          (Byte(text, i + 2) & 0xFE) == 0xA8) {
        out.append(text.substr(run, i - run));
        out += Byte(text, i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
        run = i + 3;
      }
      i += step.valid;
      continue;
    }
    // Printable ASCII other than the six special characters stays in the pending run.
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    AppendEscape(out, c);
    run = ++i;
  }
  // Flushes the bytes left after the last escape or replacement.
  out.append(text.substr(run));
  out += '"';
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (Byte(text, i) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = ScanUtf8(text, i);
    // Fails at the first ill-formed sequence; an empty text is valid.
    if (step.valid == 0) return false;
    i += step.valid;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (Byte(text, i) < 0x80) {
      out += text[i++];
      continue;
    }
    const Utf8Step step = ScanUtf8(text, i);
    if (step.valid != 0) {
      out.append(text.substr(i, step.valid));
      i += step.valid;
    } else {
      out += kReplacement;
      i += step.invalid;
    }
  }
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  try {
    // Every library exception becomes an Error, so ParseJson never throws.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // Ill-formed UTF-8 inside strings is replaced, as the rest of the hub's software does,
    // instead of losing the whole document.
    if (std::string_view(e.what()).find("UTF-8") != std::string_view::npos) {
      try {
        const std::string repaired = ReplaceInvalidUtf8(text);
        return Json::parse(repaired.begin(), repaired.end());
      } catch (const Json::exception& retry) {
        return Error(retry.what());
      }
    }
    return Error(e.what());
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

std::string WriteJson(const Json& value) {
  std::string out;
  (void)Write(out, value, false, false, 0);
  return out;
}

std::string WriteJsonIndented(const Json& value) {
  std::string out;
  (void)Write(out, value, false, true, 0);
  return out;
}

Error AppendJson(std::string& out, const Json& value) {
  return Write(out, value, true, false, 0);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Casting to unsigned char keeps bytes of 0x80 and more valid arguments for tolower.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const Json* FindKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // No break: the scan goes on so that the last match wins, e.g. {"Name":1,"name":2} looked up
    // as "NAME" gives 2.
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string_view JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    // Binary and discarded values are named "value".
    default:
      return "value";
  }
}

}  // namespace vlbodvar::common
