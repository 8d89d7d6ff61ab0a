#pragma once

#include <string>

#include "common/result.h"

namespace vlbodvar::system::fsman {

// The only tree whose files may be listed or sent to the cloud on request.
inline constexpr const char* kLogRoot = "/var/log";

// Resolves a path named by a request (symbolic links and ".." included; a part that does not
// exist yet is taken lexically) and returns it when it is `root` itself or lies below it, both
// compared in their resolved forms. A relative path, or one with a NUL byte, is refused too.
common::Result<std::string> ResolveUnder(const std::string& path, const std::string& root);

}  // namespace vlbodvar::system::fsman
