#pragma once

#include <unistd.h>

namespace vlbodvar::common {

// Owns one file descriptor and closes it on every way out; Close() closes it early and gives
// close()'s result, for writers that must know their data reached the file.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int Close() {
    if (fd_ < 0) return 0;
    const int result = close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace vlbodvar::common
