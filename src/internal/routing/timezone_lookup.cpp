#include "internal/routing/timezone_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "common/unique_fd.h"

namespace vlbodvar::internal::routing {
namespace {

// Where Debian's tzdata installs the compiled zone files.
constexpr std::string_view kZoneDirectory = "/usr/share/zoneinfo/";

// A compiled zone file: "TZif", a version byte, 15 reserved bytes, then six big-endian counts
// that size the data block following the header.
constexpr size_t kHeaderSize = 44;

uint32_t BigEndian(const unsigned char* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

// True for a regular file whose header is a zone file's and whose size holds the data block
// the header announces: what the C library and other readers of the database would load.
bool IsZoneFile(const std::string& path) {
  // Non-blocking, so that a FIFO planted in the database cannot stall the caller.
  const common::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return false;
  struct stat status {};
  std::array<unsigned char, kHeaderSize> header{};
  const bool regular = fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode);
  const bool read_whole = regular && pread(fd.get(), header.data(), header.size(), 0) ==
                                         static_cast<ssize_t>(header.size());
  if (!read_whole || std::string_view(reinterpret_cast<const char*>(header.data()), 4) != "TZif") {
    return false;
  }
  const uint64_t utc_indicators = BigEndian(&header[20]);
  const uint64_t standard_indicators = BigEndian(&header[24]);
  const uint64_t leap_seconds = BigEndian(&header[28]);
  const uint64_t transitions = BigEndian(&header[32]);
  const uint64_t types = BigEndian(&header[36]);
  const uint64_t abbreviation_bytes = BigEndian(&header[40]);
  if (types == 0) return false;
  const uint64_t data = transitions * 5 + types * 6 + abbreviation_bytes + leap_seconds * 8 +
                        standard_indicators + utc_indicators;
  return static_cast<uint64_t>(status.st_size) >= kHeaderSize + data;
}

}  // namespace

common::Error LookupTimezone(const std::string& name) {
  if (name.empty() || name == "UTC" || name == "Local") return {};
  if (name.find("..") != std::string::npos || name.front() == '/' || name.front() == '\\') {
    return common::Error("time: invalid location name");
  }
  // A zero byte would end the path early and name another file.
  if (name.find('\0') != std::string::npos || !IsZoneFile(std::string(kZoneDirectory) + name)) {
    return common::Errorf("unknown time zone {}", name);
  }
  return {};
}

}  // namespace vlbodvar::internal::routing
