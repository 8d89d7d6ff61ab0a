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
  std::vector<FileRec> Take() { return std::move(files_); }

 private:
  const ListingLimits limits_;
  std::vector<FileRec> files_;
  size_t bytes_ = 0;
  bool full_ = false;
};

void Visit(const std::string& path, const std::string& shown, Listing& out) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return LogUnreadable(common::OsError("lstat", shown, errno));
  if (!S_ISDIR(st.st_mode)) {
    out.Add(Describe(shown, st));
    return;
  }
  auto names = ReadDirectoryNames(path);
  if (!names) return LogUnreadable(names.error());
  if (!out.Add(Describe(shown, st))) return;
  for (const std::string& name : *names) {
    if (out.Full()) return;
    Visit(common::JoinPath(path, name), common::JoinPath(shown, name), out);
  }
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
    auto names = ReadDirectoryNames(root);
    if (!names) return names.error();
    for (const std::string& name : *names) {
      if (out.Full()) break;
      Visit(common::JoinPath(root, name), common::JoinPath(shown, name), out);
    }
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

common::Result<std::vector<std::string>> ReadDirectoryNames(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return common::OsError("open", path, errno);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    const int saved = errno;
    close(fd);
    return common::OsError("open", path, saved);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  const int saved = errno;
  closedir(dir);
  if (saved != 0) return common::OsError("readdirent", path, saved);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vlbodvar::system::fsman
