/*
 * Lexical path handling that never consults the file system: CleanPath normalizes a path, and
 * JoinPath and DirectoryOf build on it.
 */
#include "common/path.h"

#include <vector>

namespace vlbodvar::common {

// Collapses slashes, drops "." and resolves ".." against the preceding part. A leading ".." is
// kept on a relative path and dropped at the root: "a/../../b" gives "../b", "/../x" gives "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view part = path.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view first, std::string_view second) {
  // Two empty parts join to "", not ".".
  if (first.empty()) return second.empty() ? "" : CleanPath(second);
  if (second.empty()) return CleanPath(first);
  std::string joined(first);
  joined += '/';
  joined += second;
  return CleanPath(joined);
}

std::string DirectoryOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/x" give "/" rather than "."; "a/b/c" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

}  // namespace vlbodvar::common
