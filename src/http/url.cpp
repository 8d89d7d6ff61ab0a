/*
 * Decides whether an address is HTTPS using libcurl's own URL parser, reading back the parsed
 * scheme and host parts.
 */
#include "http/url.h"

#include <memory>

namespace vlbodvar::http {
namespace {

std::string UrlPart(const CurlApi& curl, CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // A part libcurl cannot give, such as an absent host, reads as empty.
  if (curl.url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  std::unique_ptr<char, CurlTextFree> text(raw, CurlTextFree{&curl});
  return text ? std::string(text.get()) : std::string();
}

}  // namespace

bool IsHttpsAddress(const CurlApi& curl, const std::string& address) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl.url(), CurlUrlFree{&curl});
  if (!url || curl.url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  // The scheme comparison is exact, and an address without a host is refused.
  return UrlPart(curl, url.get(), CURLUPART_SCHEME) == "https" &&
         !UrlPart(curl, url.get(), CURLUPART_HOST).empty();
}

}  // namespace vlbodvar::http
