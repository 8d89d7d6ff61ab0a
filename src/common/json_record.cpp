/*
 * RecordReader decodes field by field. The constructor accepts an object or null: null leaves
 * object_ empty, so each lookup finds nothing and no field changes. Any other type records a
 * failure. Each typed reader looks its key up through Find, writes the field only when the value
 * has the expected type and range, and otherwise calls Mismatch, which keeps only the first
 * failure.
 */
#include "common/json_record.h"

#include <limits>

namespace vlbodvar::common {

RecordReader::RecordReader(const Json& value, std::string_view record_name)
    : record_name_(record_name) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    failure_ =
        Errorf("json: cannot unmarshal {} into value of type {}", JsonTypeName(value), record_name);
  }
}

const Json* RecordReader::Find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  const Json* value = FindKey(*object_, key);
  // A key present with a null value counts as absent.
  return value == nullptr || value->is_null() ? nullptr : value;
}

void RecordReader::Mismatch(std::string_view key, const Json& value, std::string_view type) {
  Remember(Errorf("json: cannot unmarshal {} into field {}.{} of type {}", JsonTypeName(value),
                  record_name_, key, type));
}

void RecordReader::Text(std::string_view key, std::string& field) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  if (!value->is_string()) return Mismatch(key, *value, "string");
  field = value->get<std::string>();
}

void RecordReader::Uint32(std::string_view key, uint32_t& field) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  // nlohmann's is_number_integer is also true for unsigned values, so an in-range unsigned is
  // taken here and a signed value must be checked for sign: -1, 1.0 and 4294967296 all fail.
  if (value->is_number_unsigned() &&
      value->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    field = static_cast<uint32_t>(value->get<uint64_t>());
    return;
  }
  if (value->is_number_integer() && value->get<int64_t>() >= 0 &&
      value->get<int64_t>() <= std::numeric_limits<uint32_t>::max()) {
    field = static_cast<uint32_t>(value->get<int64_t>());
    return;
  }
  Mismatch(key, *value, "uint32");
}

void RecordReader::Int64(std::string_view key, int64_t& field) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  // is_number_integer alone would also accept unsigned values, which are range-checked below:
  // 9223372036854775808 fails.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    field = value->get<int64_t>();
    return;
  }
  if (value->is_number_unsigned() &&
      value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    field = static_cast<int64_t>(value->get<uint64_t>());
    return;
  }
  Mismatch(key, *value, "int64");
}

void RecordReader::Bool(std::string_view key, bool& field) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  if (!value->is_boolean()) return Mismatch(key, *value, "bool");
  field = value->get<bool>();
}

void RecordReader::TextMap(std::string_view key, std::map<std::string, std::string>& field) {
  const Json* value = Find(key);
  if (value == nullptr) return;
  if (!value->is_object()) return Mismatch(key, *value, "map[string]string");
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (it->is_null()) {
      // A null entry becomes an empty string. Entries already in the map are kept, and the decoded
      // ones are merged over them.
      field[it.key()] = "";
    } else if (it->is_string()) {
      field[it.key()] = it->get<std::string>();
    } else {
      // The failure names the map field and the entry's type, not the entry's key; the other
      // entries are still stored.
      Mismatch(key, *it, "string");
    }
  }
}

}  // namespace vlbodvar::common
