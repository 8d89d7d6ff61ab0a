#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace vlbodvar::internal::installer {

inline constexpr const char* kUserAgent = "vlbodvar/1";

struct DownloadOptions {
  // Directory of the temporary files; the system's temporary directory when empty.
  std::string temp_dir;
  // A file of trusted CA certificates instead of the system's; empty for the system's.
  std::string ca_bundle;
  // Give up when connecting (TCP and TLS) takes longer than this.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // Give up when less than one byte per second arrives for this long (whole seconds, at least
  // one).
  std::chrono::nanoseconds stall_timeout = std::chrono::seconds(60);
};

// Fetches `url` (HTTPS only, also after redirects, at most 10 of them; the peer's certificate
// and host name are checked) into a new temporary file named by `pattern`, whose "*" is replaced
// by a random part, with permissions 0664. Returns the file's path. A status other than 200, a
// stated length over `limit`, or a body longer than `limit` bytes fails, and no file is left.
common::Result<std::string> DownloadFile(const std::string& url, const std::string& pattern,
                                         int64_t limit, const DownloadOptions& options);

}  // namespace vlbodvar::internal::installer
