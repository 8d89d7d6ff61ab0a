/*
 * Scans JSON text by positions without building a tree: each Skip function returns the index just
 * past what it read, or kBad. SkipValue validates one whole value of any depth, and ReadValue uses
 * it to give a Span whose kind comes from the first character. DecodeString, ValueText and the
 * number converters turn a span's text into values. Spans are views into the scanned text, so that
 * text must outlive them.
 */
#include "bus/json_scan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vlbodvar::bus::json_scan {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// End of the string starting at the quote at `pos`, or kBad.
size_t SkipString(std::string_view s, size_t pos) {
  const size_t n = s.size();
  size_t i = pos + 1;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // Raw control characters are not allowed inside a string; they must be escaped.
    if (c < 0x20) return kBad;
    if (c == '\\') {
      if (i + 1 >= n) return kBad;
      switch (s[i + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          i += 2;
          break;
        case 'u':
          // The four hex digits sit at i+2 to i+5, so i+5 must be inside the text.
          if (i + 5 >= n) return kBad;
          for (size_t k = i + 2; k < i + 6; ++k) {
            if (HexValue(s[k]) < 0) return kBad;
          }
          i += 6;
          break;
        default:
          return kBad;
      }
      continue;
    }
    ++i;
  }
  return kBad;
}

// Follows the JSON number grammar: no "+" sign, no leading zeros, and digits required after "."
// and the exponent. "-1.5e+3" is read whole; for "01" it stops at 1 after the lone "0" and leaves
// the rest to the caller.
size_t SkipNumber(std::string_view s, size_t pos) {
  const size_t n = s.size();
  size_t i = pos;
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return kBad;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return kBad;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return kBad;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return kBad;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i;
}

size_t SkipLiteral(std::string_view s, size_t pos, std::string_view word) {
  // substr stops at the end of the text, so a cut-off "tru" compares unequal and gives kBad.
  return s.substr(pos, word.size()) == word ? pos + word.size() : kBad;
}

// At a member key: skips the key, white space and the colon. Returns the position after the
// colon, or kBad.
size_t SkipKeyAndColon(std::string_view s, size_t pos) {
  if (pos >= s.size() || s[pos] != '"') return kBad;
  pos = SkipString(s, pos);
  if (pos == kBad) return kBad;
  pos = SkipWhitespace(s, pos);
  if (pos >= s.size() || s[pos] != ':') return kBad;
  return pos + 1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  // Writes one to four bytes by code point range; U+00E9 gives 0xC3 0xA9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

uint32_t Hex4(std::string_view s, size_t pos) {
  uint32_t v = 0;
  // No digit check here: callers only pass escapes SkipString has already accepted.
  for (size_t k = pos; k < pos + 4; ++k) v = v * 16 + static_cast<uint32_t>(HexValue(s[k]));
  return v;
}

}  // namespace

size_t SkipWhitespace(std::string_view s, size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) {
    ++pos;
  }
  return pos;
}

size_t SkipValue(std::string_view s, size_t pos) {
  // Open containers, innermost last; an explicit stack so deep nesting cannot exhaust the
  // call stack.
  std::string open;
  const size_t n = s.size();
  for (;;) {
    pos = SkipWhitespace(s, pos);
    if (pos >= n) return kBad;
    switch (s[pos]) {
      case '"':
        pos = SkipString(s, pos);
        break;
      case '{':
        // A non-empty object pushes its closer and skips its first key, and continue then reads
        // that member's value; a non-empty array likewise goes straight on to its first element.
        pos = SkipWhitespace(s, pos + 1);
        if (pos < n && s[pos] == '}') {
          ++pos;
          break;
        }
        open.push_back('}');
        pos = SkipKeyAndColon(s, pos);
        if (pos == kBad) return kBad;
        continue;
      case '[':
        pos = SkipWhitespace(s, pos + 1);
        if (pos < n && s[pos] == ']') {
          ++pos;
          break;
        }
        open.push_back(']');
        continue;
      case 't':
        pos = SkipLiteral(s, pos, "true");
        break;
      case 'f':
        pos = SkipLiteral(s, pos, "false");
        break;
      case 'n':
        pos = SkipLiteral(s, pos, "null");
        break;
      default:
        pos = SkipNumber(s, pos);
    }
    if (pos == kBad) return kBad;
    // After a complete value: close containers or move to the next member or element.
    for (;;) {
      // Returns just past the outermost value; trailing white space is left for the caller.
      if (open.empty()) return pos;
      pos = SkipWhitespace(s, pos);
      if (pos >= n) return kBad;
      if (s[pos] == open.back()) {
        open.pop_back();
        ++pos;
        continue;
      }
      // A trailing comma fails on the next pass: in "[1,]" the outer loop meets "]" and SkipNumber
      // rejects it.
      if (s[pos] != ',') return kBad;
      ++pos;
      if (open.back() == '}') {
        pos = SkipKeyAndColon(s, SkipWhitespace(s, pos));
        if (pos == kBad) return kBad;
      }
      break;
    }
  }
}

size_t ReadValue(std::string_view s, size_t pos, Span& span) {
  pos = SkipWhitespace(s, pos);
  if (pos >= s.size()) return kBad;
  const size_t end = SkipValue(s, pos);
  if (end == kBad) return kBad;
  // The first character settles the kind only because SkipValue has already accepted the whole
  // value.
  switch (s[pos]) {
    case '"':
      span.kind = Kind::kString;
      break;
    case '{':
      span.kind = Kind::kObject;
      break;
    case '[':
      span.kind = Kind::kArray;
      break;
    case 't':
    case 'f':
      span.kind = Kind::kBool;
      break;
    case 'n':
      span.kind = Kind::kNull;
      break;
    default:
      span.kind = Kind::kNumber;
  }
  span.text = s.substr(pos, end - pos);
  return end;
}

std::string DecodeString(std::string_view quoted) {
  // Expects the text with both quotes, as ReadValue gives it; without a backslash the inside is
  // returned as is.
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // The escape is complete, since SkipString checked it, so s[++i] stays in range.
    const char e = s[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = Hex4(s, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate counts only with a low one right after it.
          if (i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
            const uint32_t low = Hex4(s, i + 3);
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out += e;
    }
  }
  return out;
}

std::string ValueText(const Span& span) {
  // Only strings are decoded; other kinds keep their raw text, so a number "1e3" stays "1e3".
  if (span.kind == Kind::kString) return DecodeString(span.text);
  return std::string(span.text);
}

common::Result<int64_t> NumberToInt(std::string_view token) {
  int64_t value = 0;
  // from_chars for integers stops at "." or "e", so "1.0" fails below as not an integer, while
  // "9223372036854775808" fails as out of range.
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return common::Errorf("value {} is out of range for a 64-bit integer", token);
  }
  if (ec != std::errc() || end != token.data() + token.size()) {
    return common::Errorf("value {} is not an integer", token);
  }
  return value;
}

common::Result<double> NumberToFloat(std::string_view token) {
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Success needs the whole token read and a finite result.
  if (ec == std::errc() && end == token.data() + token.size() && std::isfinite(value)) {
    return value;
  }
  if (ec != std::errc() && ec != std::errc::result_out_of_range) {
    return common::Errorf("value {} is not a number", token);
  }
  // Out of range: overflow is an error; underflow gives the nearest representable value,
  // which the C library works out (tokens here are plain decimal numbers).
  const std::string copy(token);
  char* stop = nullptr;
  const double v = std::strtod(copy.c_str(), &stop);
  // strtod gives an infinite value on overflow, which fails here, and a tiny or zero value on
  // underflow, which is returned.
  if (std::isfinite(v) && stop == copy.c_str() + copy.size()) return v;
  return common::Errorf("value {} is out of range for a 64-bit float", token);
}

}  // namespace vlbodvar::bus::json_scan
