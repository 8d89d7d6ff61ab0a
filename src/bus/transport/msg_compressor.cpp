/*
 * Compresses outbound payloads to gzip and expands inbound ones with zlib, in 16 KiB steps.
 * Compress holds the mutex because it builds its output in the shared buffer_, and it returns a
 * copy of that buffer. Decompress keeps no shared state: it checks the gzip magic bytes, then
 * inflates chunk by chunk. It checks each chunk against the limit before appending it, so the
 * output never holds more than `limit` bytes.
 */
#include "bus/transport/msg_compressor.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "log/logger.h"

namespace vlbodvar::bus::transport {
namespace {

// zlib's window bits plus 16: a gzip wrapper instead of a zlib one.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;

// Prefers the stream's own message, which is more specific than zError's generic text for the
// code.
std::string ZlibText(const z_stream& stream, int rc) {
  if (stream.msg != nullptr) return stream.msg;
  return zError(rc);
}

}  // namespace

common::Result<std::string> MsgCompressor::Compress(std::string_view data) {
  std::lock_guard lock(mutex_);
  buffer_.clear();
  z_stream stream{};
  int rc = deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    common::Error error(std::string("gzip: ") + zError(rc));
    log::Error("Compressor can't be initiated .Err:", {{"error", error}});
    return error;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::array<char, 16384> chunk{};
  // With Z_FINISH, deflate returns Z_STREAM_END only once all output is written; any other code
  // except Z_STREAM_ERROR runs another pass.
  do {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    rc = deflate(&stream, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      common::Error error(std::string("gzip: ") + ZlibText(stream, rc));
      deflateEnd(&stream);
      log::Error(std::string("Compression error :") + error.Message());
      return error;
    }
    // `chunk.size() - avail_out` is how many bytes this pass wrote.
    buffer_.append(chunk.data(), chunk.size() - stream.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&stream);
  return std::string(buffer_);
}

common::Result<std::string> MsgCompressor::Decompress(std::string_view data, size_t limit,
                                                      bool* over_limit) const {
  if (over_limit != nullptr) *over_limit = false;
  // A gzip stream starts with its two magic bytes; anything else cannot be opened.
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
      static_cast<unsigned char>(data[1]) != 0x8b) {
    common::Error error("gzip: invalid header");
    log::Error("Decompression error 1 .Err:", {{"error", error}});
    return error;
  }
  z_stream stream{};
  int rc = inflateInit2(&stream, kGzipWindowBits);
  if (rc != Z_OK) {
    common::Error error(std::string("gzip: ") + zError(rc));
    log::Error("Decompression error 1 .Err:", {{"error", error}});
    return error;
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> chunk{};
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = chunk.size() - stream.avail_out;
    // Subtracting avoids overflow, since out.size() never exceeds limit here. For example, with
    // limit 8 MiB and out at 8 MiB minus 100, a 16384-byte chunk fails before it is appended.
    if (produced > limit - out.size()) {
      inflateEnd(&stream);
      if (over_limit != nullptr) *over_limit = true;
      return common::Errorf("gzip: inflated payload larger than {} bytes", limit);
    }
    if (out.size() + produced > out.capacity()) {
      // Grow geometrically, but never past the limit.
      out.reserve(std::min(limit, std::max(out.size() + produced, 2 * out.capacity())));
    }
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      // Concatenated members are read as one stream.
      if (stream.avail_in == 0) break;
      // A member ended but input remains, so the reset reads the next member into the same output.
      if (inflateReset(&stream) != Z_OK)
        rc = Z_STREAM_ERROR;
      else
        continue;
    }
    if (rc == Z_OK) continue;
    // No input is left, yet the stream has not ended, so the data was cut short.
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) {
      inflateEnd(&stream);
      return common::Error("unexpected EOF");
    }
    common::Error error(std::string("gzip: ") + ZlibText(stream, rc));
    inflateEnd(&stream);
    return error;
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace vlbodvar::bus::transport
