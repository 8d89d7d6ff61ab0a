#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::common {

// File helpers whose failure texts read like "open /path: permission denied".

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Opens write-only (created with `mode` before the umask, truncated), writes, fsyncs and
// closes. The first failure wins; a close failure counts only when nothing failed before.
// A crash midway leaves a torn file: the program's own state files go through WriteStateFile
// (common/state_file.h) instead.
Error WriteFileSynced(const std::string& path, std::string_view bytes, mode_t mode);

// Creates the directory and its missing parents with `mode`; an existing directory is fine.
Error MakeDirectories(const std::string& path, mode_t mode);

// Writes all of `bytes` to `fd`, going on after interruptions; `path` names the file in the error.
Error WriteAll(int fd, const std::string& path, std::string_view bytes);

// An OS failure text: "<operation> <path>: <reason in lower case>".
Error OsError(std::string_view operation, std::string_view path, int error_number);

}  // namespace vlbodvar::common
