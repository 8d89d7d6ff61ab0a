/*
 * Writes log lines to one file and rolls it over by size. Write opens the file lazily through
 * OpenExistingOrNew, which appends to an existing file when the incoming line still fits and
 * rotates otherwise. Rotate renames the current file to a UTC-stamped name, opens a new file and
 * prunes old backups. size_ counts the bytes in the open file. file_ stays null until an open
 * succeeds and is null again after a failed rotation, so the next Write retries from the start.
 * now_ supplies the time used in rotated names and can be injected.
 */
#include "log/rotating_file_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace vlbodvar::log {
namespace fs = std::filesystem;

namespace {

// Only its length matters: a backup is recognised by being exactly prefix plus this many
// characters plus extension, which is what UtcStamp produces.
constexpr std::string_view kTimeLayoutExample = "2006-01-02T15-04-05.000";

struct NameParts {
  std::string directory;
  std::string prefix;     // file name without extension, followed by "-"
  std::string extension;  // with the dot, possibly empty
};

NameParts SplitName(const std::string& path) {
  const fs::path p(path);
  NameParts parts;
  parts.directory = p.parent_path().string();
  const std::string filename = p.filename().string();
  const auto dot = filename.rfind('.');
  // A leading dot counts as part of the name, so ".log" gives prefix ".log-" and no extension,
  // while "a.b.log" gives "a.b-" and ".log".
  if (dot == std::string::npos || dot == 0) {
    parts.prefix = filename + "-";
  } else {
    parts.prefix = filename.substr(0, dot) + "-";
    parts.extension = filename.substr(dot);
  }
  return parts;
}

std::string UtcStamp(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  // The sub-second remainder, 0 to 999. Flooring keeps it non-negative even for times before the
  // epoch.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const time_t t = static_cast<time_t>(seconds.count());
  struct tm utc {};
  gmtime_r(&t, &utc);
  char buffer[64];
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H-%M-%S", &utc);
  // The milliseconds are zero-padded to three digits, so 7 ms ends the stamp with ".007" and the
  // stamp's length stays fixed.
  return fmt::format("{}.{:03d}", std::string_view(buffer, n), millis);
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::string path, uint64_t max_bytes, int max_backups,
                                   NowFunction now)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

RotatingFileSink::~RotatingFileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string RotatingFileSink::RotatedName(const std::string& path,
                                          std::chrono::system_clock::time_point time) {
  const NameParts parts = SplitName(path);
  const fs::path name = parts.prefix + UtcStamp(time) + parts.extension;
  return parts.directory.empty() ? name.string() : (fs::path(parts.directory) / name).string();
}

std::string RotatingFileSink::Write(std::string_view line) {
  // A line longer than a whole file could never fit, even in a fresh file, so it is refused before
  // any rotation.
  if (line.size() > max_bytes_) {
    return fmt::format("write length {} exceeds maximum file size {}", line.size(), max_bytes_);
  }
  if (file_ == nullptr) {
    if (std::string failure = OpenExistingOrNew(line.size()); !failure.empty()) return failure;
  }
  // Rotation happens before a write that would cross the limit. With a maximum of 100, a size of
  // 90 and a 20-byte line, the file rotates and the line starts the new file.
  if (size_ + line.size() > max_bytes_) {
    if (std::string failure = Rotate(); !failure.empty()) return failure;
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    return fmt::format("write {}: {}", path_, std::strerror(errno));
  }
  std::fflush(file_);
  size_ += line.size();
  return {};
}

std::string RotatingFileSink::OpenExistingOrNew(size_t incoming) {
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  // A missing file, an unreadable size, or a file too full for the incoming line all lead to
  // Rotate. A stat error on a file that does exist is returned instead.
  if (ec || size + incoming > max_bytes_) {
    if (ec && fs::exists(path_)) return fmt::format("stat {}: {}", path_, ec.message());
    return Rotate();
  }
  // Appends to the existing file. If this open fails, Rotate tries to move the file aside and
  // create it afresh.
  file_ = std::fopen(path_.c_str(), "ae");
  if (file_ == nullptr) return Rotate();
  size_ = size;
  return {};
}

std::string RotatingFileSink::Rotate() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  const fs::path path(path_);
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fmt::format("can't make directories for new logfile: {}", ec.message());
  }
  // If the rename fails, the error is returned with file_ still null, so the next Write starts
  // over from OpenExistingOrNew.
  if (fs::exists(path, ec)) {
    fs::rename(path, RotatedName(path_, now_()), ec);
    if (ec) return fmt::format("can't rename log file: {}", ec.message());
  }
  // Truncating mode, which drops no data when the previous file has just been renamed away.
  file_ = std::fopen(path_.c_str(), "we");
  if (file_ == nullptr) {
    return fmt::format("can't open new logfile: open {}: {}", path_, std::strerror(errno));
  }
  size_ = 0;
  RemoveOldBackups();
  return {};
}

void RotatingFileSink::RemoveOldBackups() {
  // Zero or a negative count turns pruning off and keeps every backup.
  if (max_backups_ <= 0) return;
  const NameParts parts = SplitName(path_);
  const fs::path directory = parts.directory.empty() ? fs::path(".") : fs::path(parts.directory);
  std::vector<std::string> stamps;  // the time part of each rotated file, sortable as text
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    // Matches on length, prefix and extension only, so any file of that shape counts as a backup,
    // whether or not its middle is a time stamp.
    if (name.size() != parts.prefix.size() + kTimeLayoutExample.size() + parts.extension.size())
      continue;
    if (name.compare(0, parts.prefix.size(), parts.prefix) != 0) continue;
    if (name.compare(name.size() - parts.extension.size(), parts.extension.size(),
                     parts.extension) != 0)
      continue;
    stamps.push_back(name);
  }
  // Every stamp has the same fixed-width layout, so text order is time order and the newest come
  // first. With 2 backups and 4 matches, the two oldest are removed; removal errors are ignored.
  std::sort(stamps.rbegin(), stamps.rend());
  for (size_t i = static_cast<size_t>(max_backups_); i < stamps.size(); ++i) {
    fs::remove(directory / stamps[i], ec);
  }
}

}  // namespace vlbodvar::log
