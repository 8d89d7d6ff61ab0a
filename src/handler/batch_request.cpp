/*
 * Decodes the entries of a batch request. DecodeBatchEntries checks the value type, the array
 * shape and the entry count, then passes each string element to DecodeBase64 with the per-entry
 * byte bound. DecodeBase64 maps each symbol through a table built at compile time, turns each
 * four-symbol group into up to three bytes, and checks the size before and after decoding.
 */
#include "handler/batch_request.h"

#include <array>
#include <cstdint>

#include "log/logger.h"

namespace vlbodvar::handler {
namespace {

constexpr uint8_t kInvalid = 0xff;

// Every byte not in the alphabet keeps kInvalid, '=' among them, so padding can only be accepted
// by the explicit check in the last group.
constexpr std::array<uint8_t, 256> DecodingTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kDecoding = DecodingTable();

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text, size_t limit) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') symbols.push_back(c);
  }
  // Line breaks are dropped first, so the count of 4 applies to the symbols only.
  if (symbols.size() % 4 != 0) return std::nullopt;
  // This bound is checked before any work. A group yields three bytes and padding removes at most
  // two, so with limit 4, eight symbols (six bytes, at least four after padding) pass here. The
  // exact check comes after decoding.
  if (symbols.size() / 4 * 3 > limit + 2) return std::nullopt;

  std::string out;
  out.reserve(symbols.size() / 4 * 3);
  for (size_t i = 0; i < symbols.size(); i += 4) {
    const bool last = i + 4 == symbols.size();
    size_t padding = 0;
    // Padding is recognised only in the final group; an '=' anywhere else looks up kInvalid and
    // fails.
    if (last && symbols[i + 3] == '=') padding = symbols[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t value = 0;
      // Padded positions add zero bits, so the group still fills 24 bits. With padding 2 only the
      // top byte is emitted, and with padding 1 the top two.
      if (k < 4 - padding) {
        value = kDecoding[static_cast<uint8_t>(symbols[i + k])];
        if (value == kInvalid) return std::nullopt;
      }
      group = (group << 6) | value;
    }
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::vector<std::string> DecodeBatchEntries(const bus::ZentMessage& request) {
  if (request.ValueType != bus::kValueTypeObject) return {};
  auto value = request.GetObjectValue();
  if (!value.ok() || !value.value().is_array()) return {};
  const common::Json& elements = value.value();
  if (elements.size() > kMaxBatchEntries) {
    log::Warn("batch: " + std::to_string(elements.size()) + " entries, more than " +
              std::to_string(kMaxBatchEntries) + "; none is run");
    return {};
  }
  std::vector<std::string> entries;
  entries.reserve(elements.size());
  for (const common::Json& element : elements) {
    std::optional<std::string> entry;
    if (element.is_string()) {
      entry = DecodeBase64(element.get_ref<const std::string&>(), kMaxBatchEntryBytes);
    }
    // An entry that fails to decode stays as an empty string, so later entries keep their
    // positions.
    entries.push_back(entry.value_or(std::string()));
  }
  return entries;
}

}  // namespace vlbodvar::handler
