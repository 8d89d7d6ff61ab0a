#pragma once

#include <string>
#include <string_view>

namespace vlbodvar::common {

// The shortest lexically equal path: repeated separators, "." elements and "dir/.." pairs
// removed; "" becomes ".". No file system access.
std::string CleanPath(std::string_view path);

// Joins two elements with a slash and cleans the result; an empty element is skipped.
std::string JoinPath(std::string_view first, std::string_view second);

// The directory part of a path, cleaned ("." when there is none).
std::string DirectoryOf(std::string_view path);

}  // namespace vlbodvar::common
