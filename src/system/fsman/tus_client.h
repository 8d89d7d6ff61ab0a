#pragma once

// A tus 1.0.0 client (core protocol and the creation extension) on libcurl: one new upload
// resource per file, no resumption. Every request carries "Tus-Resumable: 1.0.0" and the bearer
// token; the token appears in no log line and no error text.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/result.h"
#include "http/request.h"

namespace vlbodvar::system::fsman {

inline constexpr int64_t kTusChunkSize = 2 * 1024 * 1024;

// The request rules, and the most one request sends.
struct TusClientOptions : http::Options {
  int64_t chunk_size = kTusChunkSize;
};

class TusClient {
 public:
  // `endpoint` must be an HTTPS address; `token` a text that fits in a header line. The client
  // keeps libcurl loaded while it exists; a failure to load it is New's error.
  static common::Result<TusClient> New(std::string endpoint, std::string token,
                                       TusClientOptions options = {});

  // Creation (POST with "Upload-Length" and the Base64 "filename" metadata); returns the
  // upload's address. When the service answers with an unexpected status, `body` gets its
  // answer's body.
  common::Result<std::string> Create(int64_t size, const std::string& filename,
                                     std::string* body = nullptr) const;

  // Sends `size` bytes of the open file `fd` from offset 0 in chunks (PATCH), following the
  // offsets the service confirms. `body` as for Create.
  common::Error Transfer(const std::string& location, int fd, int64_t size,
                         std::stop_token stop = {}, std::string* body = nullptr) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  TusClient(std::shared_ptr<const http::CurlApi> curl, std::string endpoint, std::string token,
            TusClientOptions options)
      : curl_(std::move(curl)),
        endpoint_(std::move(endpoint)),
        token_(std::move(token)),
        options_(std::move(options)) {}

  std::shared_ptr<const http::CurlApi> curl_;
  std::string endpoint_;
  std::string token_;
  TusClientOptions options_;
};

// Standard Base64 with padding, as the tus metadata header wants it.
std::string Base64(const std::string& bytes);

}  // namespace vlbodvar::system::fsman
