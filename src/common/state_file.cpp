#include "common/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/path.h"

namespace vlbodvar::common {
namespace {

Error SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", directory, errno);
  Error failure;
  // Some file systems cannot sync a directory and say so with EINVAL; there is nothing to do.
  if (fsync(fd) != 0 && errno != EINVAL) failure = OsError("sync", directory, errno);
  close(fd);
  return failure;
}

}  // namespace

Result<PendingStateFile> PendingStateFile::Write(const std::string& path, std::string_view bytes,
                                                 mode_t mode) {
  struct stat target {};
  const bool target_exists = stat(path.c_str(), &target) == 0;
  // The same failure as opening the directory for writing would give.
  if (target_exists && S_ISDIR(target.st_mode)) return OsError("open", path, EISDIR);

  std::string temporary = path + ".tmp";
  // A leftover of an earlier crash is replaced; O_EXCL then makes sure this run creates the
  // file it writes, with the mode given here.
  unlink(temporary.c_str());
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return OsError("open", temporary, errno);
  PendingStateFile pending(path, temporary);

  Error failure;
  // Exactly the mode asked for, whatever the umask or an older file had: a state file holding
  // secrets must not stay readable because an earlier version made it so.
  if (fchmod(fd, mode & 07777) != 0) failure = OsError("chmod", temporary, errno);
  if (target_exists && S_ISREG(target.st_mode)) {
    // A replacement keeps the target's owner, as rewriting in place did.
    if (target.st_uid != geteuid() || target.st_gid != getegid()) {
      // Only root may give a file away; for anyone else the new owner is best effort.
      if (fchown(fd, target.st_uid, target.st_gid) != 0) errno = 0;
    }
  }
  if (!failure) failure = WriteAll(fd, temporary, bytes);
  if (!failure && fsync(fd) != 0) failure = OsError("sync", temporary, errno);
  if (close(fd) != 0 && !failure) failure = OsError("close", temporary, errno);
  if (failure) return failure;
  return pending;
}

PendingStateFile::PendingStateFile(PendingStateFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)) {
  other.temporary_.clear();
}

PendingStateFile::~PendingStateFile() {
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

Error PendingStateFile::Commit() {
  if (temporary_.empty()) return Error("state file: nothing to commit");
  if (rename(temporary_.c_str(), path_.c_str()) != 0) return OsError("rename", path_, errno);
  temporary_.clear();
  return SyncDirectory(DirectoryOf(path_));
}

Error WriteStateFile(const std::string& path, std::string_view bytes, mode_t mode) {
  auto pending = PendingStateFile::Write(path, bytes, mode);
  if (!pending) return pending.error();
  return pending->Commit();
}

}  // namespace vlbodvar::common
