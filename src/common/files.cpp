/*
 * POSIX wrappers that turn errno into Error values through OsError, so each failure reads
 * "<operation> <path>: <reason>". Reads and writes loop until the whole buffer is moved, retrying
 * calls interrupted by a signal. MakeDirectories recurses through DirectoryOf so that parents are
 * created before children.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/path.h"

namespace vlbodvar::common {

Error OsError(std::string_view operation, std::string_view path, int error_number) {
  std::string reason = std::strerror(error_number);
  // strerror capitalizes its text, so "Permission denied" becomes "permission denied" to fit after
  // the colon.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return Errorf("{} {}: {}", operation, path, reason);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved first because close may overwrite it.
      const int saved = errno;
      close(fd);
      return OsError("read", path, saved);
    }
  }
  close(fd);
  return content;
}

Error WriteFileSynced(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return OsError("open", path, errno);
  Error failure;
  size_t written = 0;
  // write may store fewer bytes than asked, so the loop advances `written` until all are stored or
  // a real failure occurs.
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = OsError("write", path, errno);
      break;
    }
    written += static_cast<size_t>(n);
  }
  // fsync runs only after every byte was written; close runs in every case so the descriptor is
  // released even after a failure.
  if (!failure && fsync(fd) != 0) failure = OsError("sync", path, errno);
  if (close(fd) != 0 && !failure) failure = OsError("close", path, errno);
  return failure;
}

Error MakeDirectories(const std::string& path, mode_t mode) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Error();
    return OsError("mkdir", path, ENOTDIR);
  }
  const std::string parent = DirectoryOf(path);
  // Recursion stops at ".", "/" or a path that is its own directory: "a/b/c" creates "a", then
  // "a/b", then "a/b/c".
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MakeDirectories(parent, mode)) return e;
  }
  // EEXIST is accepted, so a path that appears between the stat and the mkdir does not fail here.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return OsError("mkdir", path, errno);
  return Error();
}

// Neither syncs nor closes: the caller keeps ownership of `fd`.
Error WriteAll(int fd, const std::string& path, std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace vlbodvar::common
