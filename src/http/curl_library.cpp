#include "http/curl_library.h"

namespace vlbodvar::http {
namespace {

common::Result<std::unique_ptr<CurlApi>> LoadCurl() {
  auto opened = common::SharedLibrary::Open(kCurlSoname);
  if (!opened) return opened.error();
  auto api = std::make_unique<CurlApi>(std::move(*opened));
  const common::SharedLibrary& lib = api->library;
  for (const common::Error& err : {
           lib.Resolve("curl_global_init", api->global_init),
           lib.Resolve("curl_global_cleanup", api->global_cleanup),
           lib.Resolve("curl_easy_init", api->easy_init),
           lib.Resolve("curl_easy_cleanup", api->easy_cleanup),
           lib.Resolve("curl_easy_setopt", api->easy_setopt.function),
           lib.Resolve("curl_easy_perform", api->easy_perform),
           lib.Resolve("curl_easy_getinfo", api->easy_getinfo),
           lib.Resolve("curl_easy_strerror", api->easy_strerror),
           lib.Resolve("curl_slist_append", api->slist_append),
           lib.Resolve("curl_slist_free_all", api->slist_free_all),
           lib.Resolve("curl_url", api->url),
           lib.Resolve("curl_url_cleanup", api->url_cleanup),
           lib.Resolve("curl_url_set", api->url_set),
           lib.Resolve("curl_url_get", api->url_get),
           lib.Resolve("curl_free", api->free),
       }) {
    if (err) return err;
  }
  if (const CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return common::Errorf("cannot set up the library {}: {}", kCurlSoname,
                          api->easy_strerror(code));
  }
  api->initialised = true;
  return api;
}

}  // namespace

CurlApi::~CurlApi() {
  if (initialised) global_cleanup();
}

common::Result<CurlLease> AcquireCurl() {
  // One loader for the whole process: libcurl's own set-up (curl_global_init) is process-wide
  // too, and every user must share the one loaded copy and its reference count. Never destroyed,
  // so a lease released during exit still finds it.
  static auto* const curl = new common::LazyLibrary<CurlApi>(&LoadCurl);
  return curl->Acquire();
}

}  // namespace vlbodvar::http
