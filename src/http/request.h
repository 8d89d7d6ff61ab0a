#pragma once

// What every HTTPS request of the program shares, set up in one place: HTTPS only, the peer's
// certificate and host name checked against the trusted roots, TLS 1.2 or newer, bounded
// connecting and stalls, and an end on the program's stop.

#include <chrono>
#include <stop_token>
#include <string>

#include "common/duration.h"
#include "http/curl_library.h"

namespace vlbodvar::http {

inline constexpr const char* kUserAgent = "vlbodvar/1";

struct Options {
  // A file of trusted CA certificates instead of the system's; empty for the system's.
  std::string ca_bundle;
  // Give up when connecting (TCP and TLS) takes longer than this (at least a millisecond).
  common::Duration connect_timeout = std::chrono::seconds(30);
  // Give up when less than one byte per second moves for this long (whole seconds, at least
  // one).
  common::Duration stall_timeout = std::chrono::seconds(60);
};

// Sets the shared rules and `url` on the easy handle `curl`. libcurl writes its failure texts
// to `error_buffer` (CURL_ERROR_SIZE bytes). When `stop` can be requested, a request ends the
// transfer within about a second (libcurl looks at least that often) with
// CURLE_ABORTED_BY_CALLBACK; `stop` must outlive the transfer. False when libcurl refused a
// setting.
bool SetUpRequest(const CurlApi& api, CURL* curl, const std::string& url, const Options& options,
                  const std::stop_token& stop, char* error_buffer);

}  // namespace vlbodvar::http
