/*
 * Parses version texts of the form [epoch:]upstream[-revision] and orders them. ParseParts trims
 * Unicode white space, splits off epoch and revision, and checks characters, returning views into
 * the input so that comparisons allocate nothing. Parse turns each fault code into its error
 * message and copies the parts into a Version. CompareParts orders by epoch, then upstream, then
 * revision, each text by CompareString's alternating runs of non-digits and numbers; IsGreater and
 * IsEqual return false whenever either text fails to parse.
 */
#include "utils/version/version.h"

#include <limits>

namespace vlbodvar::utils::version {

namespace {

// One decoded UTF-8 character: its code point and byte length. Invalid bytes decode as a
// one-byte character that is never white space.
struct Rune {
  char32_t code;
  std::size_t size;
};

constexpr char32_t kInvalid = 0xFFFD;

// The lead byte sets the length and the first bits: C2 A0 gives 0xC2 & 0x1F = 2, then (2 << 6) |
// 0x20 = 0xA0, size 2. Truncated sequences, overlong forms (code below min), surrogates and values
// past U+10FFFF all decode as kInvalid with size 1, so a scan advances one byte.
Rune DecodeAt(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = 0;
  char32_t code = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    size = 2, code = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, code = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (pos + size > s.size()) return {kInvalid, 1};
  for (std::size_t i = 1; i < size; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {kInvalid, 1};
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {kInvalid, 1};
  return {code, size};
}

// Unicode White_Space.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Unlike common::TrimSpace (ASCII only), this also trims Unicode white space such as U+00A0
// and U+3000.
std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeAt(s, 0);
    if (!IsSpace(r.code)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last character (at most four bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Rune r = DecodeAt(s, start);
    // The decoded character must end exactly at the string's end. For "1.0" followed by E3 80 80,
    // start steps back from 5 to 3, DecodeAt yields U+3000 with size 3, and 3+3 = 6, so three
    // bytes are trimmed.
    if (start + r.size != s.size() || !IsSpace(r.code)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

bool HasSpace(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    Rune r = DecodeAt(s, pos);
    if (IsSpace(r.code)) return true;
    pos += r.size;
  }
  return false;
}

bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool IsAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

enum class IntFault { kNone, kSyntax, kRange };

// Signed 64-bit decimal with an optional sign.
IntFault ParseInt64(std::string_view text, std::int64_t& value) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return IntFault::kSyntax;
  // Accumulate as a magnitude so that the most negative value still fits.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char ch : digits) {
    auto c = static_cast<unsigned char>(ch);
    if (!IsDigit(c)) return IntFault::kSyntax;
    unsigned digit = c - '0';
    // The test checks magnitude*10+digit > limit before it can wrap. "-9223372036854775808"
    // reaches exactly 2^63 and fits; the same digits without a sign exceed INT64_MAX and give
    // kRange. Digits after an overflow are still checked, so a trailing letter gives kSyntax
    // instead.
    if (!overflow && magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) return IntFault::kRange;
  value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return IntFault::kNone;
}

// Sort weight of the byte at `pos`; the end of the string and digits weigh 0.
int Weight(std::string_view s, std::size_t pos) {
  // Letters weigh their byte, '~' weighs -1 and other bytes their value + 256. So "1.0~rc1" sorts
  // before "1.0", because '~' weighs less than the end, and letters sort before '.' or '+'.
  if (pos >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[pos]);
  if (IsDigit(c)) return 0;
  if (IsAlpha(c)) return c;
  if (c == '~') return -1;
  return c + 256;
}

bool DigitAt(std::string_view s, std::size_t pos) {
  return pos < s.size() && IsDigit(static_cast<unsigned char>(s[pos]));
}

int CompareString(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    int first_diff = 0;
    // Once one side reaches a digit or its end, it weighs 0 against the other side's non-digit,
    // whose weight is never 0, so the loop returns.
    while ((i < a.size() && !DigitAt(a, i)) || (j < b.size() && !DigitAt(b, j))) {
      int wa = Weight(a, i);
      int wb = Weight(b, j);
      if (wa != wb) return wa - wb;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    while (DigitAt(a, i) && DigitAt(b, j)) {
      if (first_diff == 0) first_diff = a[i] - b[j];
      ++i;
      ++j;
    }
    if (DigitAt(a, i)) return 1;
    if (DigitAt(b, j)) return -1;
    if (first_diff != 0) return first_diff;
  }
  return 0;
}

bool ValidUpstreamChar(unsigned char c) {
  return IsDigit(c) || IsAlpha(c) || c == '.' || c == '+' || c == '-' || c == '~' || c == ':';
}

bool ValidRevisionChar(unsigned char c) {
  return IsDigit(c) || IsAlpha(c) || c == '.' || c == '+' || c == '~';
}

// A parsed version that still points into its text.
struct Parts {
  std::uint64_t epoch = 0;
  std::string_view upstream;
  std::string_view revision;
};

enum class Fault {
  kNone,
  kEmpty,
  kSpaces,
  kEpochSyntax,
  kEpochRange,
  kEpochNegative,
  kNothingAfterColon,
  kNoLeadingDigit,
  kBadUpstream,
  kBadRevision,
};

// Parses without allocating; on an epoch fault `epoch_text` is the text that did not parse.
Fault ParseParts(std::string_view text, Parts& parts, std::string_view& epoch_text) {
  std::string_view s = TrimUnicodeSpace(text);
  if (s.empty()) return Fault::kEmpty;
  if (HasSpace(s)) return Fault::kSpaces;

  std::string_view upstream = s;
  // The first colon ends the epoch; later colons stay in the upstream part: "1:2.0-3" gives epoch
  // 1, upstream "2.0", revision "3".
  if (std::size_t colon = s.find(':'); colon != std::string_view::npos) {
    epoch_text = s.substr(0, colon);
    std::int64_t epoch = 0;
    switch (ParseInt64(epoch_text, epoch)) {
      case IntFault::kSyntax:
        return Fault::kEpochSyntax;
      case IntFault::kRange:
        return Fault::kEpochRange;
      case IntFault::kNone:
        break;
    }
    // "-1:2" gives kEpochNegative, while "x:2" gives kEpochSyntax.
    if (epoch < 0) return Fault::kEpochNegative;
    parts.epoch = static_cast<std::uint64_t>(epoch);
    upstream = s.substr(colon + 1);
    if (upstream.empty()) return Fault::kNothingAfterColon;
  }

  std::string_view revision;
  // The last hyphen splits off the revision, so "1.0-beta-2" keeps "1.0-beta" as upstream and "2"
  // as revision.
  if (std::size_t hyphen = upstream.rfind('-'); hyphen != std::string_view::npos) {
    revision = upstream.substr(hyphen + 1);
    upstream = upstream.substr(0, hyphen);
  }

  if (!upstream.empty() && !IsDigit(static_cast<unsigned char>(upstream.front()))) {
    return Fault::kNoLeadingDigit;
  }
  for (char c : upstream) {
    if (!ValidUpstreamChar(static_cast<unsigned char>(c))) return Fault::kBadUpstream;
  }
  for (char c : revision) {
    if (!ValidRevisionChar(static_cast<unsigned char>(c))) return Fault::kBadRevision;
  }
  parts.upstream = upstream;
  parts.revision = revision;
  return Fault::kNone;
}

int CompareParts(const Parts& a, const Parts& b) {
  if (a.epoch != b.epoch) return a.epoch > b.epoch ? 1 : -1;
  if (int r = CompareString(a.upstream, b.upstream); r != 0) return r;
  return CompareString(a.revision, b.revision);
}

// Compares two texts; false when either does not parse.
bool CompareTexts(std::string_view a, std::string_view b, int& result) {
  Parts pa;
  Parts pb;
  // The epoch text is needed only for Parse's messages.
  std::string_view ignored;
  if (ParseParts(a, pa, ignored) != Fault::kNone) return false;
  if (ParseParts(b, pb, ignored) != Fault::kNone) return false;
  result = CompareParts(pa, pb);
  return true;
}

}  // namespace

common::Result<Version> Parse(std::string_view text) {
  Parts parts;
  std::string_view epoch_text;
  switch (ParseParts(text, parts, epoch_text)) {
    case Fault::kNone:
      return Version{parts.epoch, std::string(parts.upstream), std::string(parts.revision)};
    case Fault::kEmpty:
      return common::Error("version string is empty");
    case Fault::kSpaces:
      return common::Error("version string has embedded spaces");
    case Fault::kEpochSyntax:
      return common::Errorf("epoch: parsing \"{}\": invalid syntax", epoch_text);
    case Fault::kEpochRange:
      return common::Errorf("epoch: parsing \"{}\": value out of range", epoch_text);
    case Fault::kEpochNegative:
      return common::Error("epoch in version is negative");
    case Fault::kNothingAfterColon:
      return common::Error("nothing after colon in version number");
    case Fault::kNoLeadingDigit:
      return common::Error("version number does not start with digit");
    case Fault::kBadUpstream:
      return common::Error("invalid character in version number");
    case Fault::kBadRevision:
      return common::Error("invalid character in revision number");
  }
  // Reached only when ParseParts returns a value outside the enumeration.
  return common::Error("invalid version");
}

int Compare(const Version& a, const Version& b) {
  // Version fields are compared as stored, without being checked again.
  return CompareParts({a.epoch, a.upstream, a.revision}, {b.epoch, b.upstream, b.revision});
}

bool IsGreater(std::string_view a, std::string_view b) {
  int result = 0;
  return CompareTexts(a, b, result) && result > 0;
}

bool IsEqual(std::string_view a, std::string_view b) {
  int result = 0;
  return CompareTexts(a, b, result) && result == 0;
}

}  // namespace vlbodvar::utils::version
