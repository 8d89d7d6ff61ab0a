/*
 * Parses and prints durations written as unit-suffixed numbers such as "1h30m" or "1.5s", held as
 * signed 64-bit nanosecond counts. ParseDuration reads an optional sign and then number-unit
 * pairs, each an integer part with an optional fraction. It adds their nanoseconds as an unsigned
 * magnitude capped at 2^63 and applies the sign last. FormatDuration builds its text backwards
 * from the least significant digit. A value under a second gets one smaller unit with a fraction;
 * a longer one gets hours, minutes and seconds.
 */
#include "common/duration.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vlbodvar::common {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

// Units are matched by exact name, and a unit runs to the next digit or point, so "1ms" reads "ms"
// as a whole and never "m".
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", uint64_t{60} * 1000 * 1000 * 1000},
    {"h", uint64_t{3600} * 1000 * 1000 * 1000},
}};

std::string Quote(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

Error Invalid(std::string_view original) {
  return Error("time: invalid duration " + Quote(original));
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& value) {
  // The check before multiplying keeps value*10 from wrapping. E.g. 9223372036854775808 (2^63) is
  // accepted as the magnitude of the most negative value, while 9223372036854775809 fails.
  value = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (value > kMaxMagnitude / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; stops gaining precision instead of overflowing.
void LeadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  // Once more digits would overflow, the rest are consumed but ignored, so value/scale keeps the
  // precision reached; e.g. ".5" gives value 5 and scale 10.
  value = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (value > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t next = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes the fraction digits of v / 10^precision into the reversed buffer, dropping trailing
// zeros (and the point when nothing is left); returns the integer part.
uint64_t FormatFraction(std::string& reversed, uint64_t v, int precision) {
  // print stays false until the first non-zero digit from the right. E.g. v 1500000 with precision
  // 6 drops five zeros, writes 5 and the point, and returns 1, so the text becomes "1.5ms".
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) reversed += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) reversed += '.';
  return v;
}

// Zero still writes a digit, so 3605 seconds prints as "1h0m5s".
void FormatInteger(std::string& reversed, uint64_t v) {
  if (v == 0) {
    reversed += '0';
    return;
  }
  while (v > 0) {
    reversed += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(original);

  uint64_t total = 0;
  while (!s.empty()) {
    // Every pair must start with a digit or a point.
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(original);

    const size_t before_int = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return Invalid(original);
    const bool had_int = before_int != s.size();

    uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_fraction = s.size();
      LeadingFraction(s, fraction, scale);
      had_fraction = before_fraction != s.size();
    }
    // A lone point, as in ".s", has neither part and is refused, while "5.s" and ".5s" are
    // accepted.
    if (!had_int && !had_fraction) return Invalid(original);

    // The unit ends at the next digit or point, so in "1h30m" it is "h".
    size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' && !IsDigit(s[unit_end])) ++unit_end;
    if (unit_end == 0) return Error("time: missing unit in duration " + Quote(original));
    const std::string_view unit_name = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    const auto unit = std::find_if(kUnits.begin(), kUnits.end(),
                                   [&](const Unit& u) { return u.name == unit_name; });
    if (unit == kUnits.end()) {
      return Error("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(original));
    }

    // Checked by division first, so whole times the unit cannot wrap.
    if (whole > kMaxMagnitude / unit->nanoseconds) return Invalid(original);
    whole *= unit->nanoseconds;
    // E.g. "1.5h": whole 1 becomes 3600e9, and fraction 5 with scale 10 adds 5 * 3600e9 / 10 =
    // 1800e9.
    if (fraction > 0) {
      // A double keeps nanosecond accuracy for fractions of the largest unit.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanoseconds) / scale));
      if (whole > kMaxMagnitude) return Invalid(original);
    }
    total += whole;
    // The total may reach 2^63, so a negative text can still give the most negative value; the
    // positive limit is checked after the loop.
    if (total > kMaxMagnitude) return Invalid(original);
  }
  // Negating in unsigned arithmetic and then casting gives the negative count; a total of 2^63
  // becomes the most negative int64.
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  // A positive total must fit in int64, so 2^63 is refused only without a minus sign.
  if (total > kMaxMagnitude - 1) return Invalid(original);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration duration) {
  const int64_t count = duration.count();
  const bool negative = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  // The magnitude is taken in unsigned arithmetic, so the most negative count, whose negation does
  // not fit in int64, still prints.
  if (negative) u = 0 - u;

  std::string reversed;
  reversed += 's';
  // Under 1000 ns the unit is ns. Under 10^6 ns it is micro with three fraction digits, and
  // otherwise ms with six; e.g. 1500 ns gives 1.5 micro.
  if (u < 1000 * 1000 * 1000) {
    // Below a second the largest fitting smaller unit is used, with a fraction.
    int precision = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      reversed += 'n';
    } else if (u < 1000 * 1000) {
      precision = 3;
      reversed += "\xB5\xC2";  // "µ" reversed
    } else {
      precision = 6;
      reversed += 'm';
    }
    u = FormatFraction(reversed, u, precision);
    FormatInteger(reversed, u);
  } else {
    // From a second up, nine fraction digits belong to the seconds, followed by seconds modulo 60,
    // minutes modulo 60 and all remaining hours; e.g. 90 s gives "1m30s".
    u = FormatFraction(reversed, u, 9);
    FormatInteger(reversed, u % 60);
    u /= 60;
    if (u > 0) {
      reversed += 'm';
      FormatInteger(reversed, u % 60);
      u /= 60;
      if (u > 0) {
        reversed += 'h';
        FormatInteger(reversed, u);
      }
    }
  }
  // The sign goes at the end of the reversed buffer, so it comes first after reversal.
  if (negative) reversed += '-';
  return std::string(reversed.rbegin(), reversed.rend());
}

}  // namespace vlbodvar::common
