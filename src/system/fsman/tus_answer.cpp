/*
 * Reads a tus server's answers. TusAnswerHeaders collects Location and Upload-Offset line by line
 * as libcurl delivers them. ParseUploadOffset turns the offset into a checked number.
 * ResolveLocation uses libcurl's URL parser to turn the Location into an absolute HTTPS address.
 */
#include "system/fsman/tus_answer.h"

#include <limits>
#include <memory>

#include "common/error.h"
#include "common/json.h"
#include "http/curl_library.h"
#include "http/url.h"

namespace vlbodvar::system::fsman {
namespace {

// A header value longer than this is not one a tus server sends; it is ignored.
constexpr size_t kMaxValue = 8 * 1024;

// Returns an empty view for blank text. Otherwise it cuts spaces, tabs and line ends from both
// sides, which also removes the CRLF on each raw header line.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

using http::CurlApi;
using http::CurlTextFree;
using http::CurlUrlFree;

}  // namespace

void TusAnswerHeaders::Feed(std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    location_.clear();
    upload_offset_.reset();
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = Trim(line.substr(0, colon));
  const std::string_view value = Trim(line.substr(colon + 1));
  // Names match without regard to case. An oversized value is dropped, leaving any earlier value
  // from the same head in place.
  if (value.size() > kMaxValue) return;
  if (common::EqualFold(name, "Location")) {
    location_ = std::string(value);
  } else if (common::EqualFold(name, "Upload-Offset")) {
    upload_offset_ = std::string(value);
  }
}

common::Result<int64_t> ParseUploadOffset(std::string_view text) {
  // The largest int64 value has 19 digits, so longer text cannot fit. The message quotes at most
  // 32 characters.
  if (text.empty() || text.size() > 19) {
    return common::Errorf("invalid Upload-Offset \"{}\"", text.substr(0, 32));
  }
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return common::Errorf("invalid Upload-Offset \"{}\"", text);
    const int digit = c - '0';
    // Checks before multiplying that value * 10 + digit stays within int64, so 9223372036854775808
    // is refused without overflowing.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return common::Errorf("invalid Upload-Offset \"{}\"", text);
    }
    value = value * 10 + digit;
  }
  return value;
}

common::Result<std::string> ResolveLocation(const std::string& endpoint,
                                            const std::string& location) {
  if (location.empty()) return common::Error("missing upload URL in the creation answer");
  auto lease = http::AcquireCurl();
  if (!lease) return lease.error();
  const CurlApi& curl = **lease;
  std::unique_ptr<CURLU, CurlUrlFree> url(curl.url(), CurlUrlFree{&curl});
  // The endpoint is set first and the location second, so curl resolves a relative location such
  // as /files/abc against the endpoint's scheme and host.
  if (!url || curl.url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK ||
      curl.url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return common::Errorf("invalid upload URL \"{}\"", location.substr(0, 256));
  }
  char* raw = nullptr;
  if (curl.url_get(url.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return common::Errorf("invalid upload URL \"{}\"", location.substr(0, 256));
  }
  std::unique_ptr<char, CurlTextFree> text(raw, CurlTextFree{&curl});
  std::string resolved(text.get());
  if (!http::IsHttpsAddress(curl, resolved)) {
    return common::Errorf("upload URL \"{}\" is not an HTTPS address", resolved.substr(0, 256));
  }
  return resolved;
}

}  // namespace vlbodvar::system::fsman
