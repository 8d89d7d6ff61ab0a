#pragma once

// The lines the daemon and its site service helper (vlbodvar-skadi) exchange: one JSON object
// per line, a request on the helper's standard input and its answer on the helper's standard
// output. The helper holds the gRPC client, so the daemon itself links none of it.
//
//   daemon: {"op":"dial","target":"host:443","timeout_ms":5000,"roots_file":"/etc/..."}
//   helper: {"ok":true}  or  {"ok":false,"error":"...","timed_out":true}
//   daemon: {"op":"find_site","site_id":"s-1","token":"...","timeout_ms":5000}
//   helper: {"ok":true,"site":{"has_site":true,"has_address":true,"timezone":"...","dump":"..."}}
//           or {"ok":false,"error":"rpc error: code = ... desc = ..."}
//
// The token travels only in these lines, never on a command line.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "internal/timezone/skadi_client.h"

namespace vlbodvar::internal::timezone {

// The longest line either side writes or accepts.
inline constexpr size_t kSkadiLineLimit = 64 * 1024;

struct SkadiRequest {
  enum class Op { kDial, kFindSite };
  Op op = Op::kDial;
  std::string target;      // dial
  std::string roots_file;  // dial
  std::string site_id;     // find_site
  std::string token;       // find_site
  std::chrono::milliseconds timeout{0};
};

std::string EncodeDialRequest(const std::string& target, std::chrono::nanoseconds timeout,
                              const std::string& roots_file);
std::string EncodeFindSiteRequest(const std::string& site_id, const std::string& token,
                                  std::chrono::nanoseconds timeout);
common::Result<SkadiRequest> DecodeSkadiRequest(std::string_view line);

// An answer of the helper: a success (with the site record for a find_site request), or the
// failure it reports.
struct SkadiAnswer {
  bool ok = false;
  std::string error;
  bool timed_out = false;
  SiteLookup site;
};

std::string EncodeDialAnswer(const DialResult& result);
std::string EncodeFindSiteAnswer(const common::Result<SiteLookup>& result);
// Fails on anything but one JSON object of the form above; a failure answer must carry its text.
common::Result<SkadiAnswer> DecodeSkadiAnswer(std::string_view line);

}  // namespace vlbodvar::internal::timezone
