#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace vlbodvar::log {

// A log file that starts afresh when the next line would grow it beyond `max_bytes`. The full
// file is renamed to "<name>-<UTC time>.<ext>" (time as 2006-01-02T15-04-05.000) and only the
// newest `max_backups` rotated files are kept. The file is opened at the first write, so an
// unwritable path fails then, not at start.
class RotatingFileSink final : public Sink {
 public:
  using NowFunction = std::function<std::chrono::system_clock::time_point()>;

  static constexpr uint64_t kDefaultMaxBytes = uint64_t{5} * 1024 * 1024;
  static constexpr int kDefaultMaxBackups = 2;

  explicit RotatingFileSink(std::string path, uint64_t max_bytes = kDefaultMaxBytes,
                            int max_backups = kDefaultMaxBackups, NowFunction now = nullptr);
  ~RotatingFileSink() override;

  std::string Write(std::string_view line) override;

  // The rotated name of `path` for a rotation at `time`.
  static std::string RotatedName(const std::string& path,
                                 std::chrono::system_clock::time_point time);

 private:
  std::string OpenExistingOrNew(size_t incoming);
  std::string Rotate();
  void RemoveOldBackups();

  std::string path_;
  uint64_t max_bytes_;
  int max_backups_;
  NowFunction now_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace vlbodvar::log
