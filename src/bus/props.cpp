/*
 * Typed lookups on the text property map. Each getter finds the key and returns a not-found result
 * when it is absent. Otherwise it converts the text, reporting found together with an error when
 * the text does not fit the type. Integers go through from_chars, floats through a hand-checked
 * decimal grammar and then strtod, booleans through a fixed word list, and timestamps through
 * ParseTime.
 */
#include "bus/props.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vlbodvar::bus {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// [+-] digits [. digits] | [+-] . digits, then an optional exponent.
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

}  // namespace

PropValue<std::string> Props::GetStringValue(const std::string& key) const {
  auto it = find(key);
  if (it == end()) return {};
  return {it->second, true, {}};
}

PropValue<int64_t> Props::GetIntValue(const std::string& key) const {
  auto it = find(key);
  if (it == end()) return {};
  std::string_view text = it->second;
  std::string_view digits = text;
  // "+42" is read as 42. A lone "+" leaves `digits` empty and is refused below.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes a leading '-' but no '+', so "+-1" must be refused by hand.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() ||
      (digits.size() != text.size() && digits[0] == '-')) {
    // A bad value reports found with value 0 and the error.
    return {0, true,
            common::Errorf("property {} has wrong value type, expected int, got {}", key, text)};
  }
  return {value, true, {}};
}

PropValue<double> Props::GetFloatValue(const std::string& key) const {
  auto it = find(key);
  if (it == end()) return {};
  std::string_view text = it->second;
  if (IsDecimalFloat(text)) {
    // The grammar is checked above, so strtod only converts; overflow gives infinity.
    const std::string copy(text);
    char* stop = nullptr;
    const double v = std::strtod(copy.c_str(), &stop);
    // "1e999" overflows to infinity and is refused. A tiny value such as "1e-999" stays finite and
    // is accepted.
    if (std::isfinite(v) && stop == copy.c_str() + copy.size()) return {v, true, {}};
  }
  return {0, true,
          common::Errorf("property {} has wrong value type, expected float, got {}", key, text)};
}

PropValue<bool> Props::GetBoolValue(const std::string& key) const {
  auto it = find(key);
  if (it == end()) return {};
  const std::string& t = it->second;
  // The match is exact and case-sensitive, so "yes", "tRUE" or " true" are errors.
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    return {true, true, {}};
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return {false, true, {}};
  }
  return {false, true,
          common::Errorf("property {} has wrong value type, expected bool, got {}", key, t)};
}

PropValue<Time> Props::GetTimestampValue(const std::string& key) const {
  auto it = find(key);
  if (it == end()) return {};
  Time t = ParseTime(it->second);
  // ParseTime returns the zero time for any text it cannot read, so this covers every unreadable
  // value.
  if (t.IsZero()) {
    return {t, true,
            common::Errorf("property {} has wrong value type, expected RFC3339 timestamp, got {}",
                           key, it->second)};
  }
  return {t, true, {}};
}

}  // namespace vlbodvar::bus
