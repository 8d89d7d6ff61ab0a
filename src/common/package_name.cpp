/*
 * Validates package names and formats the text shown in errors. Parse checks its rules in a fixed
 * order and reports the first that fails, quoting the input through QuoteName so control bytes and
 * very long input stay readable. The unit suffix list serves both the systemd-unit refusal and
 * UnitBaseName.
 */
#include "common/package_name.h"

#include <array>

#include <fmt/format.h>

namespace vlbodvar::common {
namespace {

constexpr std::array<std::string_view, 11> kUnitSuffixes = {
    ".service", ".socket", ".timer", ".target", ".mount", ".automount",
    ".swap",    ".path",   ".slice", ".scope",  ".device"};

bool IsLowerOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string_view StripUnitSuffix(std::string_view text) {
  for (std::string_view suffix : kUnitSuffixes) {
    // The strict size check leaves a bare ".service" unstripped; the first matching suffix wins.
    if (text.size() > suffix.size() && text.ends_with(suffix)) {
      return text.substr(0, text.size() - suffix.size());
    }
  }
  return text;
}

}  // namespace

std::string_view UnitBaseName(std::string_view name) {
  name = StripUnitSuffix(name);
  return name.substr(0, name.find('@'));
}

std::string QuoteName(std::string_view text) {
  constexpr size_t kShown = 64;
  std::string out = "\"";
  // Only the first 64 bytes are shown, followed by "..." inside the quotes when more were cut.
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Bytes outside printable ASCII, 0x7F and up included, become \xNN.
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > kShown) out += "...";
  out += '"';
  return out;
}

Result<PackageName> PackageName::Parse(std::string_view text) {
  const auto refuse = [&](std::string_view why) {
    return Error(fmt::format("invalid package name {}: {}", QuoteName(text), why));
  };
  // Checked first, so front() and back() below always have a character; the empty text fails here.
  if (text.size() < 2) return refuse("it must have at least two characters");
  if (!IsLowerOrDigit(text.front())) {
    return refuse("it must begin with a lowercase letter or a digit");
  }
  for (char c : text) {
    if (!IsLowerOrDigit(c) && c != '+' && c != '-' && c != '.') {
      return refuse("it may hold only lowercase letters, digits, '+', '-' and '.'");
    }
  }
  // apt-get reads a trailing '-' as "remove" and a name that matches no package as a pattern.
  if (const char last = text.back(); !IsLowerOrDigit(last) && last != '+') {
    return refuse("it must end with a lowercase letter, a digit or '+'");
  }
  // A shortened result means a unit suffix was present: "a.mount" is refused.
  if (StripUnitSuffix(text).size() != text.size()) return refuse("it must not name a systemd unit");
  return PackageName(std::string(text));
}

}  // namespace vlbodvar::common
