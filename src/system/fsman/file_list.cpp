#include "system/fsman/file_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/path.h"
#include "log/logger.h"

namespace vlbodvar::system::fsman {
namespace {

FileRec Describe(const std::string& shown, const struct stat& st) {
  return FileRec{BaseName(shown), shown, static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

void LogUnreadable(const common::Error& error) {
  log::Debug("<fsman>Can't read file " + error.Message() + " . Error:");
}

// Hands each name in the directory at `path` ("." and ".." left out) to `take`, until it
// returns false. The directory is opened without following a link put in its place.
template <typename Take>
common::Error ForEachName(const std::string& path, Take take) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return common::OsError("open", path, errno);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int saved = errno;
    close(fd);
    return common::OsError("open", path, saved);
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
  if (saved != 0) return common::OsError("readdirent", path, saved);
  return {};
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

void VisitAll(const std::string& path, const std::string& shown,
              const std::vector<std::string>& names, bool cut, Listing& out);

void Visit(const std::string& path, const std::string& shown, Listing& out) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return LogUnreadable(common::OsError("lstat", shown, errno));
  if (!S_ISDIR(st.st_mode)) {
    out.Add(Describe(shown, st));
    return;
  }
  // The directory itself takes one of the entries left.
  const size_t room = out.Room();
  bool cut = false;
  auto names = ReadFirstDirectoryNames(path, room > 0 ? room - 1 : 0, &cut);
  if (!names) return LogUnreadable(names.error());
  if (!out.Add(Describe(shown, st))) return;
  VisitAll(path, shown, *names, cut, out);
}

// The walk below a directory whose first names are `names`; `cut` when it has more.
void VisitAll(const std::string& path, const std::string& shown,
              const std::vector<std::string>& names, bool cut, Listing& out) {
  for (const std::string& name : names) {
    if (out.Full()) return;
    Visit(common::JoinPath(path, name), common::JoinPath(shown, name), out);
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
    bool cut = false;
    auto names = ReadFirstDirectoryNames(root, out.Room(), &cut);
    if (!names) return names.error();
    VisitAll(root, shown, *names, cut, out);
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

common::Result<std::vector<std::string>> ReadFirstDirectoryNames(const std::string& path,
                                                                 size_t max_names, bool* cut) {
  if (cut != nullptr) *cut = false;
  // A heap with the greatest name kept on top: the one to give way to a smaller name.
  std::vector<std::string> names;
  bool dropped = false;
  common::Error error = ForEachName(path, [&](const char* name) {
    if (names.size() < max_names) {
      names.emplace_back(name);
      std::push_heap(names.begin(), names.end());
      return true;
    }
    dropped = true;
    if (!names.empty() && name < names.front()) {
      std::pop_heap(names.begin(), names.end());
      names.back() = name;
      std::push_heap(names.begin(), names.end());
    }
    return true;
  });
  if (error) return error;
  std::sort_heap(names.begin(), names.end());
  if (cut != nullptr) *cut = dropped;
  return names;
}

}  // namespace vlbodvar::system::fsman
