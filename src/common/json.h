#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vlbodvar::common {

// JSON documents keep their keys in insertion order, so records written field by field come out
// in declaration order; maps are written from sorted containers.
using Json = nlohmann::ordered_json;

// Parses a whole JSON text. Never throws; a malformed text gives a failure describing where.
// Ill-formed UTF-8 inside strings is replaced by U+FFFD rather than refused.
Result<Json> ParseJson(std::string_view text);

// Compact JSON: <, > and & escaped as \u003c, \u003e and \u0026 (also U+2028 and U+2029),
// invalid UTF-8 replaced by U+FFFD, NaN and infinities written as null. Never throws.
std::string WriteJson(const Json& value);

// The same, indented with one tab per level and no trailing line feed.
std::string WriteJsonIndented(const Json& value);

// Appends compact JSON as WriteJson does, but fails on a value without a JSON form (NaN,
// infinity, binary or discarded values) instead of writing null; `out` is then incomplete.
Error AppendJson(std::string& out, const Json& value);

// Appends `text` as a JSON string: quotes, the escapes above, control characters as \u00xx and
// ill-formed UTF-8 replaced by U+FFFD. Every JSON string the program writes goes through here.
void AppendJsonString(std::string& out, std::string_view text);

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// Replaces each maximal ill-formed UTF-8 subsequence by one U+FFFD, as the writer does.
std::string ReplaceInvalidUtf8(std::string_view text);

// ASCII case-insensitive equality, as keys are matched when reading.
bool EqualFold(std::string_view a, std::string_view b);

// The value of the key matching `key` without regard to case, or nullptr. When several keys
// match, the last one in document order wins, as it would when decoding key by key.
const Json* FindKey(const Json& object, std::string_view key);

// The JSON type name used in decode errors: "string", "number", "bool", "array", "object", "null".
std::string_view JsonTypeName(const Json& value);

}  // namespace vlbodvar::common
