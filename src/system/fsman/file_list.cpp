#include "system/fsman/file_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/path.h"
#include "common/unique_fd.h"
#include "log/logger.h"

namespace vlbodvar::system::fsman {
namespace {

FileRec Describe(const std::string& shown, const struct stat& st) {
  return FileRec{BaseName(shown), shown, static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

void LogUnreadable(const common::Error& error) {
  log::Debug("<fsman>Can't read file " + error.Message() + " . Error:");
}

// Hands each name in the directory open as `dir_fd` (which stays open; "." and ".." left out)
// to `take`, until it returns false.
template <typename Take>
common::Error ForEachNameAt(int dir_fd, const std::string& shown, Take take) {
  const int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return common::OsError("open", shown, errno);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int saved = errno;
    close(fd);
    return common::OsError("open", shown, saved);
  }
  int saved = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      saved = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!take(entry->d_name)) break;
  }
  closedir(dir);
  if (saved != 0) return common::OsError("readdirent", shown, saved);
  return {};
}

// As ForEachNameAt, for the directory at `path`, opened without following a link put in its
// place.
template <typename Take>
common::Error ForEachName(const std::string& path, Take take) {
  common::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return common::OsError("open", path, errno);
  return ForEachNameAt(fd.get(), path, take);
}

common::Json RecordJson(const FileRec& file) {
  common::Json record = common::Json::object();
  record["Name"] = file.Name;
  record["FullPath"] = file.FullPath;
  record["Size"] = file.Size;
  record["IsDir"] = file.IsDir;
  return record;
}

// Collects the entries while they fit the limits.
class Listing {
 public:
  explicit Listing(ListingLimits limits) : limits_(limits) {}

  // False, and nothing added, once the entry would pass a limit.
  bool Add(FileRec file) {
    if (full_) return false;
    // The record as the answer writes it, and the comma before it.
    const size_t bytes = common::WriteJson(RecordJson(file)).size() + 1;
    if (files_.size() >= limits_.entries || bytes_ + bytes > limits_.bytes) {
      full_ = true;
      return false;
    }
    bytes_ += bytes;
    files_.push_back(std::move(file));
    return true;
  }
  bool Full() const { return full_; }
  // How many more entries may come, at most.
  size_t Room() const {
    return full_ ? 0 : limits_.entries - std::min(limits_.entries, files_.size());
  }
  // The walk left entries out: nothing more is added, and the listing counts as cut.
  void Close() { full_ = true; }
  std::vector<FileRec> Take() { return std::move(files_); }

 private:
  const ListingLimits limits_;
  std::vector<FileRec> files_;
  size_t bytes_ = 0;
  bool full_ = false;
};

void VisitAll(int dir_fd, const std::string& shown, const std::vector<std::string>& names, bool cut,
              Listing& out);

// One entry of the directory open as `parent_fd`. The walk goes from descriptor to descriptor,
// one name at a time, so a directory renamed or replaced by a link while it runs cannot lead it
// out of the tree that was checked.
void Visit(int parent_fd, const std::string& name, const std::string& shown, Listing& out) {
  struct stat st {};
  if (fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return LogUnreadable(common::OsError("lstat", shown, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    out.Add(Describe(shown, st));
    return;
  }
  common::UniqueFd fd(OpenBeneath(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return LogUnreadable(common::OsError("open", shown, errno));
  // The directory itself takes one of the entries left.
  const size_t room = out.Room();
  bool cut = false;
  auto names = ReadFirstDirectoryNamesAt(fd.get(), shown, room > 0 ? room - 1 : 0, &cut);
  if (!names) return LogUnreadable(names.error());
  if (!out.Add(Describe(shown, st))) return;
  VisitAll(fd.get(), shown, *names, cut, out);
}

// The walk below a directory whose first names are `names`; `cut` when it has more.
void VisitAll(int dir_fd, const std::string& shown, const std::vector<std::string>& names, bool cut,
              Listing& out) {
  for (const std::string& name : names) {
    if (out.Full()) return;
    Visit(dir_fd, name, common::JoinPath(shown, name), out);
  }
  // The names left out would have come next.
  if (cut) out.Close();
}

}  // namespace

std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

common::Result<std::vector<FileRec>> GetListOfFiles(const std::string& root,
                                                    const std::string& shown_root, bool* truncated,
                                                    ListingLimits limits) {
  const std::string& shown = shown_root.empty() ? root : shown_root;
  if (truncated != nullptr) *truncated = false;
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) return common::OsError("lstat", shown, errno);
  Listing out(limits);
  out.Add(Describe(shown, st));
  if (S_ISDIR(st.st_mode)) {
    common::UniqueFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return common::OsError("open", shown, errno);
    bool cut = false;
    auto names = ReadFirstDirectoryNamesAt(fd.get(), shown, out.Room(), &cut);
    if (!names) return names.error();
    VisitAll(fd.get(), shown, *names, cut, out);
  }
  if (truncated != nullptr) *truncated = out.Full();
  return out.Take();
}

common::Json FileListJson(const std::vector<FileRec>& files) {
  if (files.empty()) return nullptr;
  common::Json list = common::Json::array();
  for (const FileRec& file : files) list.push_back(RecordJson(file));
  return list;
}

common::Result<std::vector<std::string>> ReadDirectoryNames(const std::string& path,
                                                            size_t max_names) {
  std::vector<std::string> names;
  bool too_many = false;
  common::Error error = ForEachName(path, [&](const char* name) {
    if (names.size() >= max_names) {
      too_many = true;
      return false;
    }
    names.emplace_back(name);
    return true;
  });
  if (error) return error;
  if (too_many) return common::Errorf("directory {} holds more than {} entries", path, max_names);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The first `max_names` names in sorted order, from names handed over one by one.
class FirstDirectoryNames {
 public:
  explicit FirstDirectoryNames(size_t max_names) : max_names_(max_names) {}
  bool Take(const char* name) {
    if (names_.size() < max_names_) {
      names_.emplace_back(name);
      std::push_heap(names_.begin(), names_.end());
      return true;
    }
    dropped_ = true;
    // A heap with the greatest name kept on top: the one to give way to a smaller name.
    if (!names_.empty() && name < names_.front()) {
      std::pop_heap(names_.begin(), names_.end());
      names_.back() = name;
      std::push_heap(names_.begin(), names_.end());
    }
    return true;
  }
  std::vector<std::string> Sorted(bool* cut) {
    std::sort_heap(names_.begin(), names_.end());
    if (cut != nullptr) *cut = dropped_;
    return std::move(names_);
  }

 private:
  const size_t max_names_;
  std::vector<std::string> names_;
  bool dropped_ = false;
};

}  // namespace

common::Result<std::vector<std::string>> ReadFirstDirectoryNames(const std::string& path,
                                                                 size_t max_names, bool* cut) {
  if (cut != nullptr) *cut = false;
  FirstDirectoryNames first(max_names);
  common::Error error = ForEachName(path, [&](const char* name) { return first.Take(name); });
  if (error) return error;
  return first.Sorted(cut);
}

common::Result<std::vector<std::string>> ReadFirstDirectoryNamesAt(int dir_fd,
                                                                   const std::string& shown,
                                                                   size_t max_names, bool* cut) {
  if (cut != nullptr) *cut = false;
  FirstDirectoryNames first(max_names);
  common::Error error =
      ForEachNameAt(dir_fd, shown, [&](const char* name) { return first.Take(name); });
  if (error) return error;
  return first.Sorted(cut);
}

int OpenBeneath(int dir_fd, const std::string& name, int flags) {
  if (dir_fd != AT_FDCWD) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
    // ENOSYS: a kernel before 5.6; EPERM: a seccomp filter that does not know the call.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  }
  // Without openat2, or at the walk's start: for one name (not "." or ".."), not following a
  // final link is all there is to it.
  if (dir_fd != AT_FDCWD && (name.find('/') != std::string::npos || name == "." || name == "..")) {
    errno = EXDEV;
    return -1;
  }
  return openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace vlbodvar::system::fsman
