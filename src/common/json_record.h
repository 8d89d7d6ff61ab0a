#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace vlbodvar::common {

// Decodes a JSON object into a record field by field: keys are matched without regard to case,
// unknown keys are ignored, absent and null keys leave the field untouched, and a value of the
// wrong type is skipped and remembered (the first such failure is reported by Finish, the other
// fields are still decoded).
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view record_name);

  void Text(std::string_view key, std::string& field);
  void Uint32(std::string_view key, uint32_t& field);
  void Int64(std::string_view key, int64_t& field);
  void Bool(std::string_view key, bool& field);
  void TextMap(std::string_view key, std::map<std::string, std::string>& field);
  // A nested record: `decode` is called with a reader over the nested object.
  template <typename Decode>
  void Record(std::string_view key, std::string_view record_name, Decode&& decode) {
    const Json* value = Find(key);
    if (value == nullptr) return;
    RecordReader nested(*value, record_name);
    if (nested.object_ != nullptr) decode(nested);
    Remember(nested.Finish());
  }

  Error Finish() const { return failure_; }

 private:
  const Json* Find(std::string_view key) const;
  void Mismatch(std::string_view key, const Json& value, std::string_view type);
  void Remember(const Error& error) {
    if (!failure_ && error) failure_ = error;
  }

  const Json* object_ = nullptr;
  std::string record_name_;
  Error failure_;
};

}  // namespace vlbodvar::common
