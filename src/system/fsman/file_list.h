#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vlbodvar::system::fsman {

// One entry of a listing.
struct FileRec {
  std::string Name;      // base name
  std::string FullPath;  // the path as visited
  int64_t Size = 0;      // bytes
  bool IsDir = false;

  bool operator==(const FileRec&) const = default;
};

// The last element of a path, trailing slashes ignored ("/var/log/" gives "log", "/" gives "/").
std::string BaseName(const std::string& path);

// How much one listing holds at most, so that its answer stays well inside the size of message
// the bus carries (1 MiB): entries, and bytes of their records as the answer writes them.
inline constexpr size_t kMaxListedEntries = 5000;
inline constexpr size_t kMaxListingBytes = 512 * 1024;

struct ListingLimits {
  size_t entries = kMaxListedEntries;
  size_t bytes = kMaxListingBytes;
};

// Lists the tree at `root` in lexical order, the root first. Symbolic links are listed and never
// followed. Entries are described as the walk sees them under `shown_root` (the root as the
// requester named it; `root` itself when empty): the root's path unchanged, the others joined to
// it. Below the root, an entry that cannot be examined or a directory that cannot be read is
// logged and skipped; the root itself failing either way is the listing's error. The walk ends
// where the next entry would pass `limits`; `truncated` (when given) tells whether it did.
common::Result<std::vector<FileRec>> GetListOfFiles(const std::string& root,
                                                    const std::string& shown_root = "",
                                                    bool* truncated = nullptr,
                                                    ListingLimits limits = {});

// How many names ReadDirectoryNames takes from one directory by default. Outside input can grow
// a directory (logs, packages); the names of one must not grow memory without end.
inline constexpr size_t kMaxDirectoryNames = 65536;

// The names in a directory, sorted, "." and ".." left out. The directory is opened without
// following a link that may have replaced it since it was examined. A directory with more than
// `max_names` names is an error; the reading stops there.
common::Result<std::vector<std::string>> ReadDirectoryNames(const std::string& path,
                                                            size_t max_names = kMaxDirectoryNames);

// As ReadDirectoryNames, for a caller that wants only the start of the sorted names: the first
// `max_names` of them. Every name is read, but no more than `max_names` are held at once. `cut`
// (when given) tells whether names were left out.
common::Result<std::vector<std::string>> ReadFirstDirectoryNames(const std::string& path,
                                                                 size_t max_names,
                                                                 bool* cut = nullptr);

// As ReadFirstDirectoryNames, for the directory open as `dir_fd` (left open); `shown` names it
// in errors.
common::Result<std::vector<std::string>> ReadFirstDirectoryNamesAt(int dir_fd,
                                                                   const std::string& shown,
                                                                   size_t max_names,
                                                                   bool* cut = nullptr);

// Opens `name`, an entry of the directory open as `dir_fd`, without following any link and
// without leaving that directory (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; on a
// kernel without openat2, openat with O_NOFOLLOW of a single name, which is the same). With
// AT_FDCWD, `name` is a path whose last part is not followed. -1 and errno on failure.
int OpenBeneath(int dir_fd, const std::string& name, int flags);

// The listing as the answer carries it: an array of records with the keys "Name", "FullPath",
// "Size" and "IsDir"; null when empty.
common::Json FileListJson(const std::vector<FileRec>& files);

}  // namespace vlbodvar::system::fsman
