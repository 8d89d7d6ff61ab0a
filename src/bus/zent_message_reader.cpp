// The envelope reader. Keys are looked up in the top-level object one by one, as a JSON path
// reader does: the first occurrence of a key counts, keys are matched by their exact spelling,
// and the object is not validated as a whole, so a damaged or truncated tail only hides the keys
// that come after the damage.
#include <array>
#include <optional>
#include <string_view>

#include "bus/json_scan.h"
#include "bus/zent_message.h"

namespace vlbodvar::bus {
namespace {

using json_scan::Kind;
using json_scan::Span;

// Each enumerator is a position in kKeys, spans_ and found_, so the three must list keys in the
// same order.
enum KeyIndex {
  kType,
  kServ,
  kValT,
  kVal,
  kUid,
  kCorid,
  kCtime,
  kRespTo,
  kSrc,
  kTopic,
  kVer,
  kProps,
  kStorage,
  kTags,
  kKeyCount
};

// The array size is tied to kKeyCount, but the order of the names is not checked against the enum.
constexpr std::array<std::string_view, kKeyCount> kKeys = {
    "type",    "serv", "val_t", "val", "uid",   "corid",   "ctime",
    "resp_to", "src",  "topic", "ver", "props", "storage", "tags"};

// A linear search over the fourteen names. It returns -1 for any key the reader does not use, and
// such members are skipped.
int KeyIndexOf(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// The top-level members the reader uses, each at its first occurrence.
class TopLevel {
 public:
  explicit TopLevel(std::string_view s) { Index(s); }

  // Returns null when the key was absent, or when the scan stopped before reaching it.
  const Span* Find(KeyIndex key) const { return found_[key] ? &spans_[key] : nullptr; }

 private:
  // Members are walked left to right. Any syntax problem ends the walk and keeps what was found so
  // far. For example, in {"type":"a","serv": the text stops before serv's value, so only type is
  // found.
  void Index(std::string_view s) {
    size_t pos = json_scan::SkipWhitespace(s, 0);
    // Input that is not an object yields no members, so every text field stays empty and val_t
    // reports "Key path not found".
    if (pos >= s.size() || s[pos] != '{') return;
    pos = json_scan::SkipWhitespace(s, pos + 1);
    if (pos < s.size() && s[pos] == '}') return;
    for (;;) {
      Span key;
      if (pos >= s.size() || s[pos] != '"') return;
      pos = json_scan::ReadValue(s, pos, key);
      if (pos == json_scan::kBad) return;
      pos = json_scan::SkipWhitespace(s, pos);
      if (pos >= s.size() || s[pos] != ':') return;
      Span value;
      pos = json_scan::ReadValue(s, pos + 1, value);
      if (pos == json_scan::kBad) return;
      pos = json_scan::SkipWhitespace(s, pos);
      // A value counts when the object goes on, ends, or the text stops right after it.
      const bool delimited = pos >= s.size() || s[pos] == ',' || s[pos] == '}';
      if (!delimited) return;
      const std::string_view raw_key = json_scan::RawContent(key);
      const int index = raw_key.find('\\') == std::string_view::npos
                            ? KeyIndexOf(raw_key)
                            : KeyIndexOf(json_scan::DecodeString(key.text));
      // Only the first occurrence of a key is kept; later duplicates are skipped.
      if (index >= 0 && !found_[static_cast<size_t>(index)]) {
        found_[static_cast<size_t>(index)] = true;
        spans_[static_cast<size_t>(index)] = value;
      }
      // The walk ends at the closing brace, and any text after it is not looked at.
      if (pos >= s.size() || s[pos] == '}') return;
      pos = json_scan::SkipWhitespace(s, pos + 1);
    }
  }

  std::array<Span, kKeyCount> spans_{};
  std::array<bool, kKeyCount> found_{};
};

common::Error NotFound() {
  return common::Error("Key path not found");
}

common::Error WrongKind(std::string_view expected, const Span& span) {
  // The shown value is cut to 64 bytes, so long values keep the message short.
  return common::Errorf("Value is not a {}: {}", expected, span.text.substr(0, 64));
}

// Reads a text member; on failure the field stays empty.
common::Error ReadText(const TopLevel& top, KeyIndex key, std::string& out) {
  const Span* span = top.Find(key);
  if (span == nullptr) return NotFound();
  if (span->kind != Kind::kString) return WrongKind("string", *span);
  out = json_scan::DecodeString(span->text);
  return {};
}

common::Error ToInt(const Span& span, int64_t& out) {
  if (span.kind != Kind::kNumber) return WrongKind("number", span);
  auto v = json_scan::NumberToInt(span.text);
  if (!v.ok()) return v.error();
  out = v.value();
  return {};
}

common::Error ToFloat(const Span& span, double& out) {
  if (span.kind != Kind::kNumber) return WrongKind("number", span);
  auto v = json_scan::NumberToFloat(span.text);
  if (!v.ok()) return v.error();
  out = v.value();
  return {};
}

common::Error ToBool(const Span& span, bool& out) {
  if (span.kind != Kind::kBool) return WrongKind("boolean", span);
  // The scanner already classed the span as a boolean literal, so anything other than "true" is
  // false.
  out = span.text == "true";
  return {};
}

common::Error ToText(const Span& span, std::string& out) {
  // Any kind of value is accepted, so members of str_map and elements of str_array never fail.
  out = json_scan::ValueText(span);
  return {};
}

// A scalar value type: the declared type always lands in Value; the zero value on failure.
template <typename T, typename Convert>
common::Error ReadScalar(const Span* span, ZentValue& value, Convert convert) {
  T result{};
  common::Error err = span == nullptr ? NotFound() : convert(*span, result);
  // On failure the declared type still lands in Value, as its zero value. For example, int with
  // "val":"5" gives int64_t 0 and returns the "Value is not a number" error as pending.
  value = err ? T{} : std::move(result);
  return err;
}

// A map value type: every member converted, the pending error set by each member in turn.
template <typename T, typename Convert>
common::Error ReadMap(const Span* span, ZentValue& value, common::Error& pending, Convert convert) {
  if (span == nullptr) return NotFound();
  if (span->kind != Kind::kObject) return WrongKind("object", *span);
  std::map<std::string, T> map;
  json_scan::ForEachMember(*span, [&](std::string key, const Span& member) {
    T item{};
    // Each member overwrites pending, so only the last member's outcome survives. For example,
    // int_map {"a":"x","b":1} gives a:0 and b:1 with no error, while {"a":1,"b":"x"} reports b's
    // failure.
    pending = convert(member, item);
    map[std::move(key)] = pending ? T{} : std::move(item);
  });
  value = std::move(map);
  // Member failures never make the read fatal; only an absent value or a value that is not an
  // object does.
  return {};
}

// An array value type: element conversion failures give the zero value and are not reported.
template <typename T, typename Convert>
common::Error ReadArray(const Span* span, ZentValue& value, Convert convert) {
  if (span == nullptr) return NotFound();
  if (span->kind != Kind::kArray) return WrongKind("array", *span);
  std::vector<T> list;
  json_scan::ForEachElement(*span, [&](const Span& element) {
    T item{};
    // A failing element adds its zero value, so the list keeps one entry per element and the
    // positions stay aligned.
    list.push_back(convert(element, item) ? T{} : std::move(item));
  });
  value = std::move(list);
  return {};
}

common::Error BoolElement(const Span& span, bool& out) {
  // Anything other than the literal true becomes false, and no error is ever returned.
  out = span.kind == Kind::kBool && span.text == "true";
  return {};
}

common::Error DecodeProps(const Span& span, std::optional<Props>& out) {
  if (span.kind != Kind::kObject) return WrongKind("object", span);
  Props props;
  common::Error err;
  json_scan::ForEachMember(span, [&](std::string key, const Span& member) {
    // After the first bad member, the rest are skipped. The whole props then stays unset, and the
    // read returns no envelope.
    if (err) return;
    if (member.kind == Kind::kString) {
      props[std::move(key)] = json_scan::DecodeString(member.text);
    } else if (member.kind == Kind::kNull) {
      props[std::move(key)];  // null decodes to the empty text
    } else {
      err = common::Errorf("cannot decode props member {} into a string", key);
    }
  });
  if (err) return err;
  out = std::move(props);
  return {};
}

common::Error DecodeTags(const Span& span, std::optional<Tags>& out) {
  if (span.kind != Kind::kArray) return WrongKind("array", span);
  bus::Tags tags;
  common::Error err;
  json_scan::ForEachElement(span, [&](const Span& element) {
    if (err) return;
    if (element.kind == Kind::kString) {
      tags.push_back(json_scan::DecodeString(element.text));
    } else if (element.kind == Kind::kNull) {
      tags.emplace_back();
    } else {
      err = common::Error("cannot decode a tag into a string");
    }
  });
  if (err) return err;
  out = std::move(tags);
  return {};
}

// Decoded as a record: keys matched without regard to case, unknown keys ignored, a null field
// left as it is, the last occurrence of a key winning.
common::Error DecodeStorage(const Span& span, std::optional<Storage>& out) {
  if (span.kind != Kind::kObject) return WrongKind("object", span);
  bus::Storage storage;
  common::Error err;
  json_scan::ForEachMember(span, [&](const std::string& key, const Span& member) {
    if (err) return;
    std::string* field = nullptr;
    // Keys match regardless of case, so "Strategy" and "STRATEGY" both fill Strategy.
    if (common::EqualFold(key, "strategy")) field = &storage.Strategy;
    if (common::EqualFold(key, "sub_value")) field = &storage.SubValue;
    // Unknown keys and nulls are skipped, so a null after a string keeps the string.
    if (field == nullptr || member.kind == Kind::kNull) return;
    if (member.kind != Kind::kString) {
      err = common::Errorf("cannot decode storage field {} into a string", key);
      return;
    }
    *field = json_scan::DecodeString(member.text);
  });
  if (err) return err;
  out = std::move(storage);
  return {};
}

}  // namespace

ReadResult NewMessageFromBytes(std::string_view bytes) {
  const TopLevel top(bytes);
  ZentMessage msg;

  // The errors of these reads are dropped, so a missing or non-text field just stays empty.
  ReadText(top, kType, msg.Type);
  ReadText(top, kServ, msg.Service);
  // The val_t error is the starting pending error. When val_t is missing, the value type is empty,
  // no branch below matches, and this error is returned beside the envelope.
  common::Error pending = ReadText(top, kValT, msg.ValueType);

  ReadText(top, kUid, msg.UID);
  ReadText(top, kCorid, msg.CorrelationID);
  ReadText(top, kCtime, msg.CreationTime);
  ReadText(top, kRespTo, msg.ResponseToTopic);
  ReadText(top, kSrc, msg.Source);
  ReadText(top, kTopic, msg.Topic);
  ReadText(top, kVer, msg.Version);

  const Span* val = top.Find(kVal);
  const std::string& vt = msg.ValueType;
  common::Error fatal;
  // A bin value is read the same way as a string: a JSON string, decoded.
  if (vt == kValueTypeString || vt == kValueTypeBin) {
    pending = ReadScalar<std::string>(val, msg.Value, [](const Span& s, std::string& out) {
      if (s.kind != Kind::kString) return WrongKind("string", s);
      out = json_scan::DecodeString(s.text);
      return common::Error();
    });
  } else if (vt == kValueTypeInt) {
    pending = ReadScalar<int64_t>(val, msg.Value, ToInt);
  } else if (vt == kValueTypeFloat) {
    pending = ReadScalar<double>(val, msg.Value, ToFloat);
  } else if (vt == kValueTypeBool) {
    pending = ReadScalar<bool>(val, msg.Value, ToBool);
  } else if (vt == kValueTypeObject) {
    // For object envelopes, Value stays monostate and only the raw text is kept, so
    // SerializeToJson passes the value on as it arrived.
    if (val == nullptr) {
      pending = NotFound();
    } else {
      pending = {};
      msg.ValueObjQuoted = val->kind == Kind::kString;
      // A string value keeps only the content between its quotes; any other kind keeps its whole
      // JSON text.
      msg.ValueObj = std::string(msg.ValueObjQuoted ? json_scan::RawContent(*val) : val->text);
    }
  } else if (vt == kValueTypeStrMap) {
    // For the map and array types, an absent val or one of the wrong kind returns no envelope.
    // Conversion problems inside them do not stop the read.
    fatal = ReadMap<std::string>(val, msg.Value, pending, ToText);
  } else if (vt == kValueTypeIntMap) {
    fatal = ReadMap<int64_t>(val, msg.Value, pending, ToInt);
  } else if (vt == kValueTypeFloatMap) {
    fatal = ReadMap<double>(val, msg.Value, pending, ToFloat);
  } else if (vt == kValueTypeBoolMap) {
    fatal = ReadMap<bool>(val, msg.Value, pending, ToBool);
  } else if (vt == kValueTypeStrArray) {
    fatal = ReadArray<std::string>(val, msg.Value, ToText);
  } else if (vt == kValueTypeIntArray) {
    fatal = ReadArray<int64_t>(val, msg.Value, ToInt);
  } else if (vt == kValueTypeFloatArray) {
    fatal = ReadArray<double>(val, msg.Value, ToFloat);
  } else if (vt == kValueTypeBoolArray) {
    fatal = ReadArray<bool>(val, msg.Value, BoolElement);
  }
  // An unknown val_t leaves Value as monostate and pending unchanged, so the envelope comes back
  // without an error of its own.
  if (fatal) return {std::nullopt, fatal};

  // A null props, storage or tags is treated like an absent one and leaves the field unset.
  if (const Span* s = top.Find(kProps); s != nullptr && s->kind != Kind::kNull) {
    if (auto err = DecodeProps(*s, msg.Properties)) return {std::nullopt, err};
  }
  if (const Span* s = top.Find(kStorage); s != nullptr && s->kind != Kind::kNull) {
    if (auto err = DecodeStorage(*s, msg.Storage)) return {std::nullopt, err};
  }
  if (const Span* s = top.Find(kTags); s != nullptr && s->kind != Kind::kNull) {
    if (auto err = DecodeTags(*s, msg.Tags)) return {std::nullopt, err};
  }
  // Pending holds only the value problem, or the val_t problem when no value branch replaced it.
  // Errors from the plain text fields were dropped above.
  return {std::move(msg), pending};
}

}  // namespace vlbodvar::bus
