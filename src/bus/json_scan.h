#pragma once

// A small JSON scanner for the envelope reader. Envelopes are read key by key from the top-level
// object without parsing the whole document into a tree, so the raw text of a value can be kept
// byte for byte and a damaged tail does not hide the keys before it. Every value that is located
// is checked against the JSON grammar; nothing is ever recursed into (nesting depth is unbounded).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::bus::json_scan {

enum class Kind { kString, kNumber, kObject, kArray, kBool, kNull };

// One JSON value: its kind and its raw text (strings with their quotes).
struct Span {
  Kind kind = Kind::kNull;
  std::string_view text;
};

constexpr size_t kBad = std::string_view::npos;

size_t SkipWhitespace(std::string_view s, size_t pos);

// The end of the value starting at `pos` (leading white space allowed), or kBad when the value
// is malformed or truncated.
size_t SkipValue(std::string_view s, size_t pos);

// Reads one value at `pos`; on success `span` holds it and the end offset is returned.
size_t ReadValue(std::string_view s, size_t pos, Span& span);

// The content of a string span without its quotes, escapes kept.
inline std::string_view RawContent(const Span& span) {
  return span.text.substr(1, span.text.size() - 2);
}

// Decodes a string span (quotes included, already validated). Lone surrogates become U+FFFD;
// bytes that are not UTF-8 are passed on unchanged.
std::string DecodeString(std::string_view quoted);

// The text of a value as a string reader sees it: decoded content for a string, the raw JSON
// text for anything else.
std::string ValueText(const Span& span);

// Calls f(key, value) for every member of an object span, in document order.
template <typename F>
void ForEachMember(const Span& object, F&& f) {
  std::string_view s = object.text;
  size_t pos = SkipWhitespace(s, 1);
  if (s[pos] == '}') return;
  for (;;) {
    Span key;
    pos = ReadValue(s, pos, key);
    pos = SkipWhitespace(s, pos) + 1;  // ':'
    Span value;
    pos = ReadValue(s, pos, value);
    f(DecodeString(key.text), value);
    pos = SkipWhitespace(s, pos);
    if (s[pos] == '}') return;
    ++pos;  // ','
  }
}

// Calls f(value) for every element of an array span, in order.
template <typename F>
void ForEachElement(const Span& array, F&& f) {
  std::string_view s = array.text;
  size_t pos = SkipWhitespace(s, 1);
  if (s[pos] == ']') return;
  for (;;) {
    Span value;
    pos = ReadValue(s, pos, value);
    f(value);
    pos = SkipWhitespace(s, pos);
    if (s[pos] == ']') return;
    ++pos;  // ','
  }
}

// A JSON number token as a signed 64-bit integer (no fraction or exponent, in range).
common::Result<int64_t> NumberToInt(std::string_view token);
// A JSON number token as a 64-bit float; overflow is an error, underflow rounds toward zero.
common::Result<double> NumberToFloat(std::string_view token);

}  // namespace vlbodvar::bus::json_scan
