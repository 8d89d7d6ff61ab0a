/*
 * Keeps request paths inside a root by comparing the resolved forms of both. Resolved
 * canonicalizes each side. ResolveUnder first refuses text that has a NUL or is not absolute, then
 * checks for a prefix that ends on a path component boundary.
 */
#include "system/fsman/log_paths.h"

#include <filesystem>
#include <system_error>

#include "common/error.h"

namespace vlbodvar::system::fsman {
namespace {

common::Result<std::string> Resolved(const std::string& path) {
  std::error_code ec;
  // Links are followed for the part of the path that exists, and the rest is normalized lexically.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return common::Errorf("resolve {}: {}", path, ec.message());
  std::string text = resolved.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

common::Result<std::string> ResolveUnder(const std::string& path, const std::string& root) {
  if (path.find('\0') != std::string::npos) {
    return common::Error("path holds a NUL byte");
  }
  if (path.empty() || path.front() != '/') {
    return common::Errorf("path \"{}\" is not absolute", path);
  }
  auto base = Resolved(root);
  if (!base) return base.error();
  auto resolved = Resolved(path);
  if (!resolved) return resolved.error();
  const std::string& b = *base;
  const std::string& r = *resolved;
  // The boundary test keeps /var/logger from passing as lying below /var/log. With "/" as the
  // root, every resolved absolute path is inside.
  const bool inside = r == b || (r.size() > b.size() && r.compare(0, b.size(), b) == 0 &&
                                 (b == "/" || r[b.size()] == '/'));
  if (!inside) return common::Errorf("path \"{}\" is outside {}", path, root);
  return r;
}

}  // namespace vlbodvar::system::fsman
