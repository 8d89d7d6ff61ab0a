// Batch request reading: any envelope bytes must read without crashing, the entries stay within
// their bounds and each reads as an envelope or is refused; Base64 text written from any bytes
// decodes back to them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bus/zent_message.h"
#include "handler/batch_request.h"

namespace {

std::string Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{uint8_t(bytes[i])} << 16) |
                           (uint32_t{uint8_t(bytes[i + 1])} << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(group >> shift) & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t{uint8_t(bytes[i])} << 16;
    if (rest == 2) group |= uint32_t{uint8_t(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vlbodvar;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The input as Base64 text, and as the bytes behind a Base64 text.
  const auto decoded = handler::DecodeBase64(bytes, handler::kMaxBatchEntryBytes);
  if (decoded && decoded->size() > handler::kMaxBatchEntryBytes) std::abort();
  const auto back = handler::DecodeBase64(Encode(bytes), bytes.size());
  if (!back || *back != bytes) std::abort();

  // The input as a batch request, and its entries as envelopes.
  const bus::ReadResult read = bus::NewMessageFromBytes(bytes);
  if (!read.message) return 0;
  const auto entries = handler::DecodeBatchEntries(*read.message);
  if (entries.size() > handler::kMaxBatchEntries) std::abort();
  for (const std::string& entry : entries) {
    if (entry.size() > handler::kMaxBatchEntryBytes) std::abort();
    const bus::ReadResult inner = bus::NewMessageFromBytes(entry);
    if (inner.message) (void)inner.message->SerializeToJson();
  }
  return 0;
}
