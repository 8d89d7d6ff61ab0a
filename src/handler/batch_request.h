#pragma once

// Reading the entries of a batch request: a JSON array of Base64 texts, each one complete Zent
// envelope.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/zent_message.h"

namespace vlbodvar::handler {

// Bounds of one batch: entries, and bytes of one decoded entry.
inline constexpr size_t kMaxBatchEntries = 64;
inline constexpr size_t kMaxBatchEntryBytes = 64 * 1024;

// The standard Base64 alphabet with padding; line breaks are skipped. Nothing when the text is
// not Base64 or decodes to more than `limit` bytes.
std::optional<std::string> DecodeBase64(std::string_view text, size_t limit);

// The decoded entries in order. An element that is not a Base64 text (or decodes to more than
// kMaxBatchEntryBytes) gives an empty entry. No entries when the value type is not "object",
// the value is not an array, or it has more than kMaxBatchEntries elements.
std::vector<std::string> DecodeBatchEntries(const bus::ZentMessage& request);

}  // namespace vlbodvar::handler
