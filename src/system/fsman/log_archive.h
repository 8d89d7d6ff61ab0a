#pragma once

// Packing a log file or directory for the upload: a tar archive first, then a gzip copy of it.
// Both stream through small buffers, so memory does not grow with the size of the logs.

#include <chrono>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::system::fsman {

// "<base name of source>_<local time as 2006-01-02T15:04:05>.tar".
std::string ArchiveName(const std::string& source, std::chrono::system_clock::time_point now);

// Packs `source` into a new tar archive at `tar_path` (mode 0666 before the umask, truncating).
// A directory's files are named "<base name of source>/<path below it>", a single file by its
// base name. Directories produce no entries; symbolic links become link entries and are never
// followed; other special files are left out, and so is a file that cannot be opened. A walk,
// header or copy failure, or a stop request, ends the packing with an error.
common::Error PackTar(const std::string& source, const std::string& tar_path,
                      std::stop_token stop = {});

// Compresses the tar file into "<dir>/<base name of tar>.gz" at the default level, with the gzip
// header's name field set to that base name, and removes the tar file once it was opened
// (whatever happens next). Returns the output's path.
common::Result<std::string> GzipFile(const std::string& tar_path, const std::string& dir);

}  // namespace vlbodvar::system::fsman
