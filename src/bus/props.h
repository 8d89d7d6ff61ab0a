#pragma once

// Free-form properties and tags of an envelope, and its storage hint.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bus/time_text.h"
#include "common/error.h"

namespace vlbodvar::bus {

// The outcome of a property lookup: the converted value, whether the key exists, and the
// conversion failure. A key that exists with a bad value reports found together with the error.
template <typename T>
struct PropValue {
  T value{};
  bool found = false;
  common::Error error;
};

// Properties: text to text, written with sorted keys.
class Props : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  PropValue<std::string> GetStringValue(const std::string& key) const;
  // Base-10 signed 64-bit integer, optional sign.
  PropValue<int64_t> GetIntValue(const std::string& key) const;
  // Decimal floating point, exponent allowed.
  PropValue<double> GetFloatValue(const std::string& key) const;
  // "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
  PropValue<bool> GetBoolValue(const std::string& key) const;
  // Any text the time reader accepts.
  PropValue<Time> GetTimestampValue(const std::string& key) const;
};

using Tags = std::vector<std::string>;

using StorageStrategy = std::string;
// Persisting consumers shall not store the message.
inline constexpr std::string_view kStorageStrategySkip = "skip";

// Storage hint for consumers that persist messages; empty fields are not written.
struct Storage {
  StorageStrategy Strategy;
  std::string SubValue;
  bool operator==(const Storage&) const = default;
};

}  // namespace vlbodvar::bus
