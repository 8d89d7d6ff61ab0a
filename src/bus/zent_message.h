#pragma once

// The Zent envelope: the JSON object carried by every message on the hub's bus.
//
// Writing: SerializeToJson gives one compact JSON object with the keys in field order ("type",
// "serv", "val_t", "val", "tags", "props", "storage", "ver", "corid", "resp_to", "src", "ctime",
// "uid", "topic"); "storage", "resp_to", "src" and "topic" are left out when empty; an absent
// value, tags or props are written as null.
//
// Reading: NewMessageFromBytes looks the top-level keys up one by one (first occurrence, exact
// spelling) and converts "val" according to "val_t". It can return an envelope together with an
// error; see its comment.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bus/props.h"
#include "bus/time_text.h"
#include "common/error.h"
#include "common/json.h"
#include "common/result.h"

namespace vlbodvar::bus {

// Value type names ("val_t").
inline constexpr std::string_view kValueTypeString = "string";
inline constexpr std::string_view kValueTypeBin = "bin";
inline constexpr std::string_view kValueTypeInt = "int";
inline constexpr std::string_view kValueTypeFloat = "float";
inline constexpr std::string_view kValueTypeBool = "bool";
inline constexpr std::string_view kValueTypeNull = "null";
inline constexpr std::string_view kValueTypeStrArray = "str_array";
inline constexpr std::string_view kValueTypeIntArray = "int_array";
inline constexpr std::string_view kValueTypeFloatArray = "float_array";
inline constexpr std::string_view kValueTypeBoolArray = "bool_array";
inline constexpr std::string_view kValueTypeStrMap = "str_map";
inline constexpr std::string_view kValueTypeIntMap = "int_map";
inline constexpr std::string_view kValueTypeFloatMap = "float_map";
inline constexpr std::string_view kValueTypeBoolMap = "bool_map";
inline constexpr std::string_view kValueTypeObject = "object";

using StrArray = std::vector<std::string>;
using IntArray = std::vector<int64_t>;
using FloatArray = std::vector<double>;
using BoolArray = std::vector<bool>;
using StrMap = std::map<std::string, std::string>;
using IntMap = std::map<std::string, int64_t>;
using FloatMap = std::map<std::string, double>;
using BoolMap = std::map<std::string, bool>;

// What "val" holds in memory. std::monostate is the absent value (written as null); a Json holds
// any other value, e.g. a record of an "object" message, written as it stands.
using ZentValue =
    std::variant<std::monostate, std::string, int64_t, double, bool, StrArray, IntArray, FloatArray,
                 BoolArray, StrMap, IntMap, FloatMap, BoolMap, common::Json>;

// The value in its plain text form, as error texts show it: "<nil>", "42", "[a b]",
// "map[k:v]", JSON for a Json value.
std::string ValueText(const ZentValue& value);

struct ZentMessage {
  std::string Type;
  std::string Service;
  std::string ValueType;
  ZentValue Value;
  // Raw JSON text of "val", kept by the reader for "object" envelopes so that a message passed
  // on carries its value unchanged. For a JSON string it is the content without the quotes.
  std::string ValueObj;
  std::optional<bus::Tags> Tags;
  std::optional<Props> Properties;
  std::optional<bus::Storage> Storage;
  std::string Version;
  std::string CorrelationID;
  std::string ResponseToTopic;
  std::string Source;
  std::string CreationTime;
  std::string UID;
  std::string Topic;
  // Set by the reader when ValueObj came from a JSON string, so writing restores the quotes.
  bool ValueObjQuoted = false;

  // Changing the envelope; each returns the envelope for chaining.
  ZentMessage& WithProperty(const std::string& key, const std::string& value);
  ZentMessage& WithTag(const std::string& tag);
  ZentMessage& WithStorageStrategy(const StorageStrategy& strategy, const std::string& sub_value);
  ZentMessage& SetValue(ZentValue value, std::string_view value_type);

  // The JSON form; fails only when the value has no JSON form (NaN, infinity).
  common::Result<std::string> SerializeToJson() const;

  // Typed value readers: succeed only when Value holds exactly that type, otherwise fail with
  // "wrong value type. expected <type>, got <value>". No conversion between types.
  common::Result<std::string> GetStringValue() const;
  common::Result<int64_t> GetIntValue() const;
  common::Result<double> GetFloatValue() const;
  common::Result<bool> GetBoolValue() const;
  common::Result<StrArray> GetStrArrayValue() const;
  common::Result<IntArray> GetIntArrayValue() const;
  common::Result<FloatArray> GetFloatArrayValue() const;
  common::Result<BoolArray> GetBoolArrayValue() const;
  common::Result<StrMap> GetStrMapValue() const;
  common::Result<IntMap> GetIntMapValue() const;
  common::Result<FloatMap> GetFloatMapValue() const;
  common::Result<BoolMap> GetBoolMapValue() const;

  // ValueObj unchanged.
  const std::string& GetRawObjectValue() const { return ValueObj; }
  // ValueObj parsed as JSON; an empty ValueObj fails.
  common::Result<common::Json> GetObjectValue() const;
  // ValueObj decoded into a record with the JSON library's conversions (from_json).
  template <typename T>
  common::Error GetObjectValue(T& target) const {
    auto json = GetObjectValue();
    if (!json.ok()) return json.error();
    try {
      json.value().get_to(target);
    } catch (const std::exception& e) {
      return common::Error(e.what());
    }
    return {};
  }

  // CreationTime read with the time reader; the zero time when it cannot be read.
  Time GetCreationTime() const;
};

// A new envelope: Version "1", CreationTime now (local time), a new random UID, and the request's
// UID as CorrelationID when a request is given. Every other field stays empty.
ZentMessage NewMessage(std::string type, std::string service, std::string value_type,
                       ZentValue value, std::optional<Props> props = std::nullopt,
                       std::optional<Tags> tags = std::nullopt,
                       const ZentMessage* request = nullptr);

ZentMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props = std::nullopt,
                             std::optional<Tags> tags = std::nullopt,
                             const ZentMessage* request = nullptr);
// The value is any JSON value, e.g. a record converted with its to_json.
ZentMessage NewObjectMessage(std::string type, std::string service, common::Json value,
                             std::optional<Props> props = std::nullopt,
                             std::optional<Tags> tags = std::nullopt,
                             const ZentMessage* request = nullptr);
ZentMessage NewStrMapMessage(std::string type, std::string service, StrMap value,
                             std::optional<Props> props = std::nullopt,
                             std::optional<Tags> tags = std::nullopt,
                             const ZentMessage* request = nullptr);
ZentMessage NewStrArrayMessage(std::string type, std::string service, StrArray value,
                               std::optional<Props> props = std::nullopt,
                               std::optional<Tags> tags = std::nullopt,
                               const ZentMessage* request = nullptr);
ZentMessage NewNullMessage(std::string type, std::string service,
                           std::optional<Props> props = std::nullopt,
                           std::optional<Tags> tags = std::nullopt,
                           const ZentMessage* request = nullptr);

// The outcome of reading an envelope: `message` may be present together with `error`.
struct ReadResult {
  std::optional<ZentMessage> message;
  common::Error error;
};

// Reads an envelope. The error is the last pending read problem ("val_t" missing or not a text,
// "val" missing or not convertible to the declared type), returned beside the envelope; callers
// that accept partial envelopes use the envelope and drop the error. No envelope comes back only
// when a map or array value type has a "val" that is not an object or array, or when "props",
// "storage" or "tags" have the wrong shape. Never throws.
ReadResult NewMessageFromBytes(std::string_view bytes);

}  // namespace vlbodvar::bus
