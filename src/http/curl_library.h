#pragma once

// libcurl, opened for the transfers that need it and closed after the last one: loaded at start
// it (with TLS, Kerberos, LDAP, SSH and IDN libraries behind it) would stay resident although
// transfers are rare.

#include <curl/curl.h>

#include <memory>
#include <type_traits>

#include "common/result.h"
#include "common/shared_library.h"

namespace vlbodvar::http {

inline constexpr const char* kCurlSoname = "libcurl.so.4";

// curl_easy_setopt called through a pointer, without the compile-time checks curl.h's macro gives:
// an option's value must at least be of a type libcurl reads (an int or a size_t would be read as
// a long or curl_off_t that was never passed).
struct CurlSetopt {
  template <typename Value>
  CURLcode operator()(CURL* curl, CURLoption option, Value value) const {
    static_assert(std::is_same_v<Value, long> || std::is_same_v<Value, curl_off_t> ||
                      std::is_pointer_v<Value>,
                  "a libcurl option takes a long, a curl_off_t or a pointer");
    return function(curl, option, value);
  }
  decltype(&::curl_easy_setopt) function = nullptr;
};

// The libcurl functions the program calls, with curl_global_init done; the destructor runs
// curl_global_cleanup before the library closes.
struct CurlApi {
  explicit CurlApi(common::SharedLibrary opened) : library(std::move(opened)) {}
  CurlApi(const CurlApi&) = delete;
  CurlApi& operator=(const CurlApi&) = delete;
  ~CurlApi();

  common::SharedLibrary library;
  bool initialised = false;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  CurlSetopt easy_setopt;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// Deleters for what libcurl hands out, through the loaded table.
struct CurlEasyFree {
  const CurlApi* api;
  void operator()(CURL* curl) const { api->easy_cleanup(curl); }
};
struct CurlUrlFree {
  const CurlApi* api;
  void operator()(CURLU* url) const { api->url_cleanup(url); }
};
struct CurlTextFree {
  const CurlApi* api;
  void operator()(char* text) const { api->free(text); }
};

// Held while libcurl is in use: the library stays loaded as long as one lease exists.
using CurlLease = std::shared_ptr<const CurlApi>;

// libcurl (loading it when no lease is held). A missing library or function is an error naming
// it; nothing is loaded at start.
common::Result<CurlLease> AcquireCurl();

}  // namespace vlbodvar::http
