/*
 * Applies the transfer rules every HTTPS request shares to a libcurl easy handle. SetUpRequest
 * folds each setting's result into one flag, so every setting is still attempted after libcurl
 * refuses one. When the stop token can be requested, it also installs a progress callback that
 * reads the token.
 */
#include "http/request.h"

#include <algorithm>
#include <cstdint>

namespace vlbodvar::http {
namespace {

// Asked by libcurl about once a second, and whenever data moves: non-zero ends the transfer.
int AbortTransferWhenStopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. `stop` is the
  // address SetUpRequest stored, so the token must still be alive when libcurl calls this.
  return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

// Raises zero or negative counts to 1, because libcurl reads 0 as its default or as off rather
// than as an immediate limit.
long CeilAtLeastOne(int64_t count) {
  return static_cast<long>(std::max<int64_t>(count, 1));
}

}  // namespace

bool SetUpRequest(const CurlApi& api, CURL* c, const std::string& url, const Options& options,
                  const std::stop_token& stop, char* error_buffer) {
  // `&=` is used rather than an early return, so all options are tried and the result is false if
  // any one was refused.
  bool set = api.easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  set &= api.easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) ==
         CURLE_OK;
  if (!options.ca_bundle.empty()) {
    set &= api.easy_setopt(c, CURLOPT_CAINFO, options.ca_bundle.c_str()) == CURLE_OK;
  }
  // Rounds up before clamping: 1.2 ms becomes 2 ms, and 0 becomes 1 ms.
  set &= api.easy_setopt(
             c, CURLOPT_CONNECTTIMEOUT_MS,
             CeilAtLeastOne(
                 std::chrono::ceil<std::chrono::milliseconds>(options.connect_timeout).count())) ==
         CURLE_OK;
  // Together with LOW_SPEED_TIME, this fails a transfer that moves under 1 byte per second for the
  // whole stall period. For example, 90.2 s rounds up to 91 s.
  set &= api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  set &=
      api.easy_setopt(
          c, CURLOPT_LOW_SPEED_TIME,
          CeilAtLeastOne(std::chrono::ceil<std::chrono::seconds>(options.stall_timeout).count())) ==
      CURLE_OK;
  // A token without a stop source can never be stopped, so the callback is skipped. NOPROGRESS 0
  // is what makes libcurl call the callback.
  if (stop.stop_possible()) {
    set &= api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AbortTransferWhenStopped) == CURLE_OK;
    set &= api.easy_setopt(c, CURLOPT_XFERINFODATA, &stop) == CURLE_OK;
    set &= api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  }
  return set;
}

}  // namespace vlbodvar::http
