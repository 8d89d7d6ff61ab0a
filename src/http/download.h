#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "common/result.h"
#include "http/request.h"

namespace vlbodvar::http {

// The request rules, and for a download the place of its temporary files and its stop.
struct DownloadOptions : Options {
  // Directory of the temporary files; the system's temporary directory when empty.
  std::string temp_dir;
  // A request ends the transfer within about a second (libcurl looks at least that often);
  // one requested before the start sends nothing.
  std::stop_token stop;
};

// The failure of a transfer that a stop request ended.
inline constexpr const char* kDownloadStopped = "download stopped: the program is stopping";

// Opens the file a download writes to, once a 200 answer within the limit has arrived: the
// descriptor (handed over to the download) and the file's path.
using OpenTarget = std::function<common::Result<std::pair<int, std::string>>()>;

// How a size-limited download ended, for callers that word their failures themselves.
struct FetchOutcome {
  enum class End {
    kDone,           // the whole body is in the file, which is closed
    kNotSent,        // the transfer could not be set up: `error`
    kNoAnswer,       // no answer arrived: `error` is the transfer's failure
    kStatus,         // an answer other than 200; nothing was written
    kStatedTooLong,  // the answer stated a length over the limit; nothing was written
    kOpenFailed,     // the target could not be opened: `error`
    kTooLong,        // the body went past the limit; the file is removed
    kCopyFailed,     // reading or writing the body failed: `error`; the file is removed
  };
  End end = End::kNoAnswer;
  // The final answer's status code and its status text ("404 Not Found").
  long status = 0;
  std::string status_text;
  // The start of a non-200 answer's body; `error` is set when reading it broke off.
  std::string error_body;
  int64_t stated_length = -1;
  common::Error error;
  // The file written (also for kTooLong and kCopyFailed, where it is gone again).
  std::string path;
};

// GET of `url` with the transfer rules below, writing at most `limit` bytes of a 200 answer's
// body into the target `open` gives (which must be a fresh or truncated file). The peer's
// certificate and host name are checked; redirects are followed to HTTPS addresses only, at
// most 10; connecting and stalls are bounded by `options`. A body of exactly `limit` bytes is
// accepted. A stop request in `options` ends the transfer as kNoAnswer or kCopyFailed (the file is
// removed) with the error kDownloadStopped.
FetchOutcome Fetch(const std::string& url, int64_t limit, const DownloadOptions& options,
                   const OpenTarget& open);

// Fetches `url` (HTTPS only, also after redirects, at most 10 of them; the peer's certificate
// and host name are checked) into a new temporary file named by `pattern`, whose "*" is replaced
// by a random part, with permissions 0664. Returns the file's path. A status other than 200, a
// stated length over `limit`, or a body longer than `limit` bytes fails, and no file is left.
common::Result<std::string> DownloadFile(const std::string& url, const std::string& pattern,
                                         int64_t limit, const DownloadOptions& options);

}  // namespace vlbodvar::http
