/*
 * Filesystem checks used by the storage class. FileExists treats a missing path and a directory
 * alike as absent and wraps any other stat failure as an error. RemoveFile and ReadIfExists build
 * on it, so an absent file makes them do nothing or return an empty result rather than fail.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/storage/storage.h"

namespace vlbodvar::framework::storage::detail {

common::Result<bool> FileOps::FileExists(const std::string& path) {
  struct stat info {};
  // A directory at the path counts as no file, so RemoveFile never unlinks one.
  if (stat(path.c_str(), &info) == 0) return !S_ISDIR(info.st_mode);
  if (errno == ENOENT) return false;
  return common::Wrapf(common::OsError("stat", path, errno),
                       "storage: cannot verify existence of a configuration file at path {}", path);
}

common::Error FileOps::RemoveFile(const std::string& path) {
  auto exists = FileExists(path);
  if (!exists) return exists.error();
  if (!*exists) return {};
  if (unlink(path.c_str()) != 0) {
    return common::Wrapf(common::OsError("remove", path, errno),
                         "storage: failed to remove the configuration file at path {}", path);
  }
  return {};
}

common::Result<std::optional<std::string>> FileOps::ReadIfExists(const std::string& path) {
  auto exists = FileExists(path);
  if (!exists) return exists.error();
  if (!*exists) return std::optional<std::string>();
  auto content = common::ReadFile(path);
  if (!content) return content.error();
  return std::optional<std::string>(std::move(*content));
}

}  // namespace vlbodvar::framework::storage::detail
