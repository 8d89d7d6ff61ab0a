#include "internal/installer/addresses.h"

#include <memory>

#include "common/error.h"

namespace vlbodvar::internal::installer {
namespace {

std::string Part(const CurlApi& curl, CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl.url_get(url, part, &raw, 0) != CURLUE_OK) return {};
  std::unique_ptr<char, CurlTextFree> text(raw, CurlTextFree{&curl});
  return text ? std::string(text.get()) : std::string();
}

common::Error CheckSetting(const CurlApi& curl, const char* key, const std::string& value) {
  if (IsHttpsAddress(curl, value)) return {};
  return common::Errorf("installer: setting \"{}\" must be an HTTPS address, got \"{}\"", key,
                        value);
}

}  // namespace

bool IsHttpsAddress(const CurlApi& curl, const std::string& address) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl.url(), CurlUrlFree{&curl});
  if (!url || curl.url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  return Part(curl, url.get(), CURLUPART_SCHEME) == "https" &&
         !Part(curl, url.get(), CURLUPART_HOST).empty();
}

common::Result<Addresses> MakeAddresses(const std::string& path, const std::string& storage_base,
                                        const std::string& app_store_prefix) {
  auto curl = AcquireCurl();
  if (!curl) return common::Wrapf(curl.error(), "installer");
  if (auto err = CheckSetting(**curl, "app_store_repo_prefix", app_store_prefix)) return err;
  Addresses addresses;
  if (path.rfind(app_store_prefix, 0) == 0) {
    addresses.package = path;
  } else {
    if (auto err = CheckSetting(**curl, "package_storage_url", storage_base)) return err;
    std::string base = storage_base;
    if (base.back() == '/') base.pop_back();
    std::string relative = path;
    if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    addresses.package = base + "/" + relative;
  }
  addresses.signature = addresses.package + ".sig";
  return addresses;
}

}  // namespace vlbodvar::internal::installer
