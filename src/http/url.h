#pragma once

#include <string>

#include "http/curl_library.h"

namespace vlbodvar::http {

// True for an absolute https:// address with a host, as libcurl's parser reads it (the address
// is checked by the parser that later uses it).
bool IsHttpsAddress(const CurlApi& curl, const std::string& address);

}  // namespace vlbodvar::http
