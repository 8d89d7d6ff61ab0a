#pragma once

// Appending JSON text for the envelope writer, byte for byte the same as common::WriteJson
// produces for the same values (so envelopes look like every other JSON the program writes).

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace vlbodvar::bus::json_write {

// Appends `text` as a JSON string: quotes, escapes, <>& and U+2028/U+2029 as \u escapes,
// invalid UTF-8 replaced.
void AppendString(std::string& out, std::string_view text);

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
// `text` with every ill-formed sequence replaced the way AppendString replaces it.
std::string SanitizeUtf8(std::string_view text);

// Appends a number the way the JSON library writes it.
void AppendInt(std::string& out, int64_t value);
// Fails for NaN and infinities, which have no JSON form.
common::Error AppendFloat(std::string& out, double value);

// Appends a JSON document in one pass, the same text as common::WriteJson; fails when it holds a
// value without a JSON form (NaN, infinity, binary or discarded values).
common::Error AppendJson(std::string& out, const common::Json& value);

}  // namespace vlbodvar::bus::json_write
