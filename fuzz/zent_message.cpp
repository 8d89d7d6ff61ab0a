// Envelope reader and writer: any bytes must read without crashing, an envelope that was read
// must survive write -> read -> write unchanged, and strings are written as the general JSON
// writer writes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bus/json_write.h"
#include "bus/zent_message.h"
#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vlbodvar::bus;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The envelope's string writer matches the general JSON writer byte for byte.
  std::string quoted;
  json_write::AppendString(quoted, bytes);
  if (quoted != vlbodvar::common::WriteJson(vlbodvar::common::Json(std::string(bytes)))) {
    std::abort();
  }

  const ReadResult read = NewMessageFromBytes(bytes);
  if (!read.message) {
    if (!read.error) std::abort();  // no envelope always comes with a reason
    return 0;
  }
  const auto first = read.message->SerializeToJson();
  if (!first.ok()) return 0;
  const ReadResult again = NewMessageFromBytes(first.value());
  if (!again.message) std::abort();
  const auto second = again.message->SerializeToJson();
  if (!second.ok() || second.value() != first.value()) std::abort();
  (void)read.message->GetCreationTime();
  if (read.message->Properties) {
    for (const auto& [key, value] : *read.message->Properties) {
      (void)read.message->Properties->GetIntValue(key);
      (void)read.message->Properties->GetFloatValue(key);
      (void)read.message->Properties->GetTimestampValue(key);
    }
  }
  return 0;
}
