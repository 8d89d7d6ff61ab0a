// Plain text form of envelope values, as the typed readers print them in their errors.
#include <charconv>
#include <cmath>
#include <string>

#include "bus/zent_message.h"

namespace vlbodvar::bus {
namespace {

// Shortest text that reads back as the same number, with an exponent when it is below -4 or at
// least 6 ("1e+06", "0.0001", "3.5").
std::string FloatText(double v) {
  // NaN and the infinities get fixed spellings here, before to_chars, which would spell them
  // differently.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is written only to learn the exponent of the shortest round-trip digits.
  // For example, 1000000 gives "1e+06" with exponent 6 and is returned as it stands, while 3.5
  // gives "3.5e+00" with exponent 0, so its fixed form "3.5" is written instead.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const auto e = text.find('e');
  // stoi accepts the sign and leading zeros, so "+06" reads as 6 and "-05" as -5.
  const int exponent = std::stoi(text.substr(e + 1));
  if (exponent < -4 || exponent >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string Text(const std::string& s) {
  return s;
}
std::string Text(int64_t v) {
  return std::to_string(v);
}
std::string Text(double v) {
  return FloatText(v);
}
std::string Text(bool v) {
  return v ? "true" : "false";
}

template <typename T>
std::string ListText(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    // The cast turns the proxy that a std::vector<bool> element yields into a plain bool, so the
    // bool overload is chosen and prints "true" or "false".
    out += Text(static_cast<T>(list[i]));
  }
  return out + "]";
}

template <typename T>
std::string MapText(const std::map<std::string, T>& map) {
  std::string out = "map[";
  bool first = true;
  // std::map iterates in key order, so {b:1, a:2} always prints as "map[a:2 b:1]", whatever the
  // insertion order was.
  for (const auto& [key, value] : map) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += Text(value);
  }
  return out + "]";
}

}  // namespace

std::string ValueText(const ZentValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(int64_t v) const { return Text(v); }
    std::string operator()(double v) const { return Text(v); }
    std::string operator()(bool v) const { return Text(v); }
    std::string operator()(const StrArray& v) const { return ListText(v); }
    std::string operator()(const IntArray& v) const { return ListText(v); }
    std::string operator()(const FloatArray& v) const { return ListText(v); }
    std::string operator()(const BoolArray& v) const { return ListText(v); }
    std::string operator()(const StrMap& v) const { return MapText(v); }
    std::string operator()(const IntMap& v) const { return MapText(v); }
    std::string operator()(const FloatMap& v) const { return MapText(v); }
    std::string operator()(const BoolMap& v) const { return MapText(v); }
    // A Json value is shown in its JSON text, not in the bracket style used for the typed lists
    // and maps.
    std::string operator()(const common::Json& v) const { return common::WriteJson(v); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace vlbodvar::bus
