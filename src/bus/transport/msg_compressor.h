#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "bus/transport/payload_limits.h"
#include "common/result.h"

namespace vlbodvar::bus::transport {

// gzip (RFC 1952) coder for the "j1c1" payload type.
class MsgCompressor {
 public:
  // One gzip stream at the best compression level. Serialised by a mutex.
  common::Result<std::string> Compress(std::string_view data);
  // Reads the gzip stream (concatenated members included) to the end. Stops as soon as the
  // output would pass `limit` bytes, without holding more than `limit` bytes; `over_limit` (when
  // given) then tells that case apart from a broken stream.
  common::Result<std::string> Decompress(std::string_view data, size_t limit = kMaxInflatedPayload,
                                         bool* over_limit = nullptr) const;

 private:
  std::mutex mutex_;
  std::string buffer_;
};

}  // namespace vlbodvar::bus::transport
