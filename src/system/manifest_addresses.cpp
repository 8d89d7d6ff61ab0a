/*
 * Builds a package's download address and its signature address from a manifest path. The
 * app-store prefix must always be an HTTPS address, and the storage base must be one whenever it
 * is used; libcurl judges both.
 */
#include "system/manifest_addresses.h"

#include <memory>

#include "common/error.h"
#include "http/curl_library.h"
#include "http/url.h"

namespace vlbodvar::system {
namespace {

common::Error CheckSetting(const http::CurlApi& curl, const char* key, const std::string& value) {
  if (http::IsHttpsAddress(curl, value)) return {};
  return common::Errorf("installer: setting \"{}\" must be an HTTPS address, got \"{}\"", key,
                        value);
}

}  // namespace

common::Result<Addresses> MakeAddresses(const std::string& path, const std::string& storage_base,
                                        const std::string& app_store_prefix) {
  auto curl = http::AcquireCurl();
  if (!curl) return common::Wrapf(curl.error(), "installer");
  if (auto err = CheckSetting(**curl, "app_store_repo_prefix", app_store_prefix)) return err;
  Addresses addresses;
  // rfind at position 0 is a prefix test. The storage base is checked only on the else branch, so
  // it may be unset when every path carries the store prefix.
  if (path.rfind(app_store_prefix, 0) == 0) {
    addresses.package = path;
  } else {
    if (auto err = CheckSetting(**curl, "package_storage_url", storage_base)) return err;
    std::string base = storage_base;
    // One trailing "/" and one leading "/" are each dropped, so base "B/" and path "/p.deb" join
    // as "B/p.deb"; doubled slashes leave one extra.
    if (base.back() == '/') base.pop_back();
    std::string relative = path;
    if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    addresses.package = base + "/" + relative;
  }
  addresses.signature = addresses.package + ".sig";
  return addresses;
}

}  // namespace vlbodvar::system
