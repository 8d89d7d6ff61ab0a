/*
 * Builds, changes and writes Zent envelopes, and reads their values back out. The New*Message
 * functions create an envelope with version, creation time, UID and an optional correlation id.
 * The With* and SetValue methods change fields in place. SerializeToJson appends the JSON text
 * directly in a fixed key order, using json_write for string escaping and numbers. The value goes
 * through one visitor that picks a scalar, list, map or Json writer, and map members are written
 * in the order of their written keys. The typed getters hand back Value only when the variant
 * holds exactly the requested type.
 */
#include "bus/zent_message.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "bus/json_write.h"
#include "bus/uuid.h"

namespace vlbodvar::bus {
namespace {

using json_write::AppendString;

// Returns a copy only when the variant holds exactly T; otherwise the error shows the value it
// does hold. For example, an int64_t 42 read as a float fails with "expected float, got 42".
template <typename T>
common::Result<T> Typed(const ZentValue& value, std::string_view expected) {
  if (const T* v = std::get_if<T>(&value)) return *v;
  return common::Errorf("wrong value type. expected {}, got {}", expected, ValueText(value));
}

void AppendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;  // keys are fixed ASCII names
  out += "\":";
}

void AppendStrings(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    AppendString(out, list[i]);
  }
  out += ']';
}

// Map members in the order of their written keys. Keys with ill-formed UTF-8 are written with
// replacement characters, which can move them or make two keys equal; ordering and de-duplicating
// by the written form keeps the output stable when it is read and written again.
template <typename Map>
std::vector<std::pair<std::string, const typename Map::mapped_type*>> WrittenOrder(const Map& map) {
  std::vector<std::pair<std::string, const typename Map::mapped_type*>> members;
  members.reserve(map.size());
  // When every key is valid UTF-8, the vector keeps the map's own order, and nothing is sorted or
  // de-duplicated.
  bool resort = false;
  for (const auto& [key, value] : map) {
    if (json_write::IsValidUtf8(key)) {
      members.emplace_back(key, &value);
    } else {
      members.emplace_back(json_write::SanitizeUtf8(key), &value);
      resort = true;
    }
  }
  if (resort) {
    // Sorting is stable, so keys that become equal keep their map order, and the later original
    // key ends up last among them.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Keys that differ only in their ill-formed bytes become equal; keep the last one, as a
    // reader of the duplicates would.
    std::vector<std::pair<std::string, const typename Map::mapped_type*>> unique;
    for (auto& member : members) {
      if (!unique.empty() && unique.back().first == member.first) {
        // The later member replaces the earlier one with the same written key. For example, two
        // keys that differ only in a bad byte both become the same replacement text, and only the
        // second one's value is written.
        unique.back() = std::move(member);
      } else {
        unique.push_back(std::move(member));
      }
    }
    return unique;
  }
  return members;
}

void AppendStringMap(std::string& out, const std::map<std::string, std::string>& map) {
  out += '{';
  bool first = true;
  // The pointers refer to values in `map`, which outlives this loop.
  for (const auto& [key, value] : WrittenOrder(map)) {
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    AppendString(out, *value);
  }
  out += '}';
}

common::Error AppendScalar(std::string& out, const std::string& v) {
  AppendString(out, v);
  return {};
}
common::Error AppendScalar(std::string& out, int64_t v) {
  json_write::AppendInt(out, v);
  return {};
}
// This is the only scalar writer that can fail; per the header's rule, that happens for NaN and
// infinity.
common::Error AppendScalar(std::string& out, double v) {
  return json_write::AppendFloat(out, v);
}
common::Error AppendScalar(std::string& out, bool v) {
  out += v ? "true" : "false";
  return {};
}

template <typename List>
common::Error AppendList(std::string& out, const List& list) {
  out += '[';
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ',';
    first = false;
    // The cast is needed for std::vector<bool>, whose elements are proxies and would match no
    // AppendScalar overload. The first failing item stops the list, and its error is passed up.
    if (auto err = AppendScalar(out, static_cast<typename List::value_type>(item))) return err;
  }
  out += ']';
  return {};
}

template <typename Map>
common::Error AppendMap(std::string& out, const Map& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : WrittenOrder(map)) {
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    // On the first failure, `out` is left partly written. SerializeToJson then returns only the
    // error, so the partial text is never used.
    if (auto err = AppendScalar(out, *value)) return err;
  }
  out += '}';
  return {};
}

common::Error AppendValue(std::string& out, const ZentValue& value) {
  struct Visitor {
    std::string& out;
    common::Error operator()(std::monostate) const {
      out += "null";
      return {};
    }
    common::Error operator()(const std::string& v) const { return AppendScalar(out, v); }
    common::Error operator()(int64_t v) const { return AppendScalar(out, v); }
    common::Error operator()(double v) const { return AppendScalar(out, v); }
    common::Error operator()(bool v) const { return AppendScalar(out, v); }
    common::Error operator()(const StrArray& v) const { return AppendList(out, v); }
    common::Error operator()(const IntArray& v) const { return AppendList(out, v); }
    common::Error operator()(const FloatArray& v) const { return AppendList(out, v); }
    common::Error operator()(const BoolArray& v) const { return AppendList(out, v); }
    common::Error operator()(const StrMap& v) const { return AppendMap(out, v); }
    common::Error operator()(const IntMap& v) const { return AppendMap(out, v); }
    common::Error operator()(const FloatMap& v) const { return AppendMap(out, v); }
    common::Error operator()(const BoolMap& v) const { return AppendMap(out, v); }
    common::Error operator()(const common::Json& v) const { return json_write::AppendJson(out, v); }
  };
  // The visitor holds a reference to `out`, so every branch appends to the caller's buffer.
  return std::visit(Visitor{out}, value);
}

}  // namespace

ZentMessage& ZentMessage::WithProperty(const std::string& key, const std::string& value) {
  // The first property turns an absent (null) props into an object. Setting the same key again
  // overwrites it.
  if (!Properties) Properties.emplace();
  (*Properties)[key] = value;
  return *this;
}

ZentMessage& ZentMessage::WithTag(const std::string& tag) {
  // Tags are appended in call order, and duplicates are kept.
  if (!Tags) Tags.emplace();
  Tags->push_back(tag);
  return *this;
}

ZentMessage& ZentMessage::WithStorageStrategy(const StorageStrategy& strategy,
                                              const std::string& sub_value) {
  // Any earlier storage is replaced as a whole.
  Storage = bus::Storage{strategy, sub_value};
  return *this;
}

// The value type name is not checked against the value. ValueObj is left as it is, but once Value
// is no longer monostate, SerializeToJson writes Value instead of the kept text.
ZentMessage& ZentMessage::SetValue(ZentValue value, std::string_view value_type) {
  Value = std::move(value);
  ValueType = std::string(value_type);
  return *this;
}

common::Result<std::string> ZentMessage::SerializeToJson() const {
  std::string out;
  // 256 is a rough allowance for the fixed keys and short fields, plus room for any kept object
  // text.
  out.reserve(256 + ValueObj.size());
  out += "{\"type\":";
  AppendString(out, Type);
  out += ",\"serv\":";
  AppendString(out, Service);
  out += ",\"val_t\":";
  AppendString(out, ValueType);
  out += ",\"val\":";
  // An "object" envelope that was read and is passed on carries the value text it arrived with.
  if (ValueType == kValueTypeObject && std::holds_alternative<std::monostate>(Value) &&
      (!ValueObj.empty() || ValueObjQuoted)) {
    // ValueObj holds a JSON string's content without its quotes, so the quotes are put back around
    // it. For example, "val":"abc" is read as ValueObj abc with the flag set, and written again as
    // "abc".
    if (ValueObjQuoted) out += '"';
    out += ValueObj;
    if (ValueObjQuoted) out += '"';
  } else if (auto err = AppendValue(out, Value)) {
    return err;
  }
  out += ",\"tags\":";
  // An absent tags list is written as null, while an empty one is written as [], so the two stay
  // distinguishable.
  if (Tags) {
    AppendStrings(out, *Tags);
  } else {
    out += "null";
  }
  out += ",\"props\":";
  if (Properties) {
    AppendStringMap(out, *Properties);
  } else {
    out += "null";
  }
  // A present storage with both fields empty is written as {}. The comma below is written only
  // when both fields appear.
  if (Storage) {
    out += ",\"storage\":{";
    if (!Storage->Strategy.empty()) {
      AppendKey(out, "strategy");
      AppendString(out, Storage->Strategy);
    }
    if (!Storage->SubValue.empty()) {
      if (!Storage->Strategy.empty()) out += ',';
      AppendKey(out, "sub_value");
      AppendString(out, Storage->SubValue);
    }
    out += '}';
  }
  out += ",\"ver\":";
  AppendString(out, Version);
  out += ",\"corid\":";
  AppendString(out, CorrelationID);
  // Only resp_to, src and topic are dropped when empty; ver, corid, ctime and uid are always
  // written, even as "".
  if (!ResponseToTopic.empty()) {
    out += ",\"resp_to\":";
    AppendString(out, ResponseToTopic);
  }
  if (!Source.empty()) {
    out += ",\"src\":";
    AppendString(out, Source);
  }
  out += ",\"ctime\":";
  AppendString(out, CreationTime);
  out += ",\"uid\":";
  AppendString(out, UID);
  if (!Topic.empty()) {
    out += ",\"topic\":";
    AppendString(out, Topic);
  }
  out += '}';
  return out;
}

common::Result<std::string> ZentMessage::GetStringValue() const {
  return Typed<std::string>(Value, "string");
}
common::Result<int64_t> ZentMessage::GetIntValue() const {
  return Typed<int64_t>(Value, "int");
}
common::Result<double> ZentMessage::GetFloatValue() const {
  return Typed<double>(Value, "float");
}
common::Result<bool> ZentMessage::GetBoolValue() const {
  return Typed<bool>(Value, "bool");
}
common::Result<StrArray> ZentMessage::GetStrArrayValue() const {
  return Typed<StrArray>(Value, "str_array");
}
common::Result<IntArray> ZentMessage::GetIntArrayValue() const {
  return Typed<IntArray>(Value, "int_array");
}
common::Result<FloatArray> ZentMessage::GetFloatArrayValue() const {
  return Typed<FloatArray>(Value, "float_array");
}
common::Result<BoolArray> ZentMessage::GetBoolArrayValue() const {
  return Typed<BoolArray>(Value, "bool_array");
}
common::Result<StrMap> ZentMessage::GetStrMapValue() const {
  return Typed<StrMap>(Value, "str_map");
}
common::Result<IntMap> ZentMessage::GetIntMapValue() const {
  return Typed<IntMap>(Value, "int_map");
}
common::Result<FloatMap> ZentMessage::GetFloatMapValue() const {
  return Typed<FloatMap>(Value, "float_map");
}
common::Result<BoolMap> ZentMessage::GetBoolMapValue() const {
  return Typed<BoolMap>(Value, "bool_map");
}

common::Result<common::Json> ZentMessage::GetObjectValue() const {
  // Only the kept text is parsed. An envelope built locally with NewObjectMessage holds its value
  // in Value and leaves ValueObj empty, so this read fails for it. The error text matches what a
  // JSON parser gives for empty input.
  if (ValueObj.empty()) return common::Error("unexpected end of JSON input");
  return common::ParseJson(ValueObj);
}

Time ZentMessage::GetCreationTime() const {
  return ParseTime(CreationTime);
}

ZentMessage NewMessage(std::string type, std::string service, std::string value_type,
                       ZentValue value, std::optional<Props> props, std::optional<bus::Tags> tags,
                       const ZentMessage* request) {
  ZentMessage msg;
  msg.Type = std::move(type);
  msg.Service = std::move(service);
  msg.ValueType = std::move(value_type);
  msg.Value = std::move(value);
  msg.Tags = std::move(tags);
  msg.Properties = std::move(props);
  msg.Version = std::string(1, '1');  // not a literal: GCC 12 misreports -Wrestrict on it
  // The response's correlation id is the request's UID, which is how a reply is tied to the
  // message that asked for it.
  if (request != nullptr) msg.CorrelationID = request->UID;
  msg.CreationTime = FormatCreationTime(std::chrono::system_clock::now());
  // Each call draws a new random version 4 id.
  msg.UID = NewUUID();
  return msg;
}

ZentMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props, std::optional<bus::Tags> tags,
                             const ZentMessage* request) {
  // Each wrapper only fixes the value type name for its value kind; everything else is done by
  // NewMessage.
  return NewMessage(std::move(type), std::move(service), std::string(kValueTypeString),
                    std::move(value), std::move(props), std::move(tags), request);
}

ZentMessage NewObjectMessage(std::string type, std::string service, common::Json value,
                             std::optional<Props> props, std::optional<bus::Tags> tags,
                             const ZentMessage* request) {
  return NewMessage(std::move(type), std::move(service), std::string(kValueTypeObject),
                    std::move(value), std::move(props), std::move(tags), request);
}

ZentMessage NewStrMapMessage(std::string type, std::string service, StrMap value,
                             std::optional<Props> props, std::optional<bus::Tags> tags,
                             const ZentMessage* request) {
  return NewMessage(std::move(type), std::move(service), std::string(kValueTypeStrMap),
                    std::move(value), std::move(props), std::move(tags), request);
}

ZentMessage NewStrArrayMessage(std::string type, std::string service, StrArray value,
                               std::optional<Props> props, std::optional<bus::Tags> tags,
                               const ZentMessage* request) {
  return NewMessage(std::move(type), std::move(service), std::string(kValueTypeStrArray),
                    std::move(value), std::move(props), std::move(tags), request);
}

ZentMessage NewNullMessage(std::string type, std::string service, std::optional<Props> props,
                           std::optional<bus::Tags> tags, const ZentMessage* request) {
  // The monostate value is written as null by SerializeToJson.
  return NewMessage(std::move(type), std::move(service), std::string(kValueTypeNull),
                    std::monostate{}, std::move(props), std::move(tags), request);
}

}  // namespace vlbodvar::bus
