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

void Visit(const std::string& path, const std::string& shown, std::vector<FileRec>& out) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return LogUnreadable(common::OsError("lstat", shown, errno));
  if (!S_ISDIR(st.st_mode)) {
    out.push_back(Describe(shown, st));
    return;
  }
  auto names = ReadDirectoryNames(path);
  if (!names) return LogUnreadable(names.error());
  out.push_back(Describe(shown, st));
  for (const std::string& name : *names) {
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
                                                    const std::string& shown_root) {
  const std::string& shown = shown_root.empty() ? root : shown_root;
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) return common::OsError("lstat", shown, errno);
  std::vector<FileRec> out;
  out.push_back(Describe(shown, st));
  if (!S_ISDIR(st.st_mode)) return out;
  auto names = ReadDirectoryNames(root);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    Visit(common::JoinPath(root, name), common::JoinPath(shown, name), out);
  }
  return out;
}

common::Json FileListJson(const std::vector<FileRec>& files) {
  if (files.empty()) return nullptr;
  common::Json list = common::Json::array();
  for (const FileRec& file : files) {
    common::Json record = common::Json::object();
    record["Name"] = file.Name;
    record["FullPath"] = file.FullPath;
    record["Size"] = file.Size;
    record["IsDir"] = file.IsDir;
    list.push_back(std::move(record));
  }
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
