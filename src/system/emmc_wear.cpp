/*
 * Reads the eMMC wear figures by running cat on the lifetime-writes file and, through sudo, on the
 * extended CSD dump. Each output is parsed here. Read never fails as a whole: each failure is
 * logged and leaves its fields at their defaults. Only the estimate failure is kept in the
 * reading.
 */
#include "system/emmc_wear.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "log/logger.h"

namespace vlbodvar::system {
namespace {

constexpr size_t kPreEolByte = 267;
constexpr size_t kLifeTimeTypeAByte = 268;
constexpr size_t kLifeTimeTypeBByte = 269;
// One past the highest byte read, so bytes[269] is in range.
constexpr size_t kMinExtCsdBytes = 270;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

common::Result<int64_t> ParseLifetimeWrites(std::string_view output) {
  std::string digits;
  for (char c : output) {
    // Only line feed, space and tab are dropped, and inner ones too, so "12 34\n" reads as 1234,
    // while a carriage return stays and fails the parse.
    if (c != '\n' && c != ' ' && c != '\t') digits += c;
  }
  std::string_view text = digits;
  // from_chars takes no leading '+', so one is stripped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An empty text stops here, before front() is called below.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      (digits.front() == '+' && text.front() == '-')) {
    return common::Errorf("parsing \"{}\": invalid syntax or out of range", digits);
  }
  return value;
}

common::Result<LifeTimeEstimates> ParseExtCsd(std::string_view output) {
  const std::string_view hex = TrimSpace(output);
  // An odd length is rejected before any byte is decoded.
  if (hex.size() % 2 != 0) return common::Error("encoding/hex: odd length hex string");
  std::vector<unsigned char> bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexDigit(hex[i]);
    const int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) {
      // The offset counts characters of the trimmed text and points at the bad digit itself.
      return common::Errorf("encoding/hex: invalid byte at offset {}", high < 0 ? i : i + 1);
    }
    bytes.push_back(static_cast<unsigned char>(high * 16 + low));
  }
  if (bytes.size() < kMinExtCsdBytes) {
    return common::Errorf("extended CSD register has {} bytes, expected at least {}", bytes.size(),
                          kMinExtCsdBytes);
  }
  // Hex without padding: a byte of 0x01 gives "0x1".
  return LifeTimeEstimates{fmt::format("0x{:x}", bytes[kPreEolByte]),
                           fmt::format("0x{:x}", bytes[kLifeTimeTypeAByte]),
                           fmt::format("0x{:x}", bytes[kLifeTimeTypeBByte])};
}

EmmcReading EmmcWearReader::Read() {
  EmmcReading reading;

  auto writes_out = executor_.Run("/bin/cat", {paths_.lifetime_writes});
  // A failed run and unparsable output both end in writes_error, which is only logged;
  // LifeTimeWriteKilobytes keeps its default.
  common::Error writes_error = writes_out.error;
  if (!writes_error) {
    auto writes = ParseLifetimeWrites(writes_out.output);
    if (writes.ok()) {
      reading.info.LifeTimeWriteKilobytes = writes.value();
    } else {
      writes_error = writes.error();
    }
  }
  if (writes_error) log::Errorf("Failed to obtain emmc value. Err :{}", writes_error.Message());

  auto csd_out = executor_.Run("sudo", {"/bin/cat", paths_.ext_csd});
  if (csd_out.error) {
    // A failed run, like a failed parse, leaves the three estimate fields empty.
    reading.estimate_error = csd_out.error;
  } else if (auto estimates = ParseExtCsd(csd_out.output); estimates.ok()) {
    reading.info.PreEOLInfo = estimates->pre_eol;
    reading.info.LifeTimeEstimateTypeA = estimates->type_a;
    reading.info.LifeTimeEstimateTypeB = estimates->type_b;
  } else {
    reading.estimate_error = estimates.error();
  }
  if (reading.estimate_error) {
    log::Errorf("Failed to obtain emmc lifetime estimate value. Err :{}",
                reading.estimate_error.Message());
  }
  return reading;
}

}  // namespace vlbodvar::system
