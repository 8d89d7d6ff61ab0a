#pragma once

// The operating system's figures for the reports, read straight from /proc, /sys, /etc and the
// C library (uname, gethostname, getifaddrs, statvfs). Each read is fresh; nothing is cached.

#include <string>
#include <vector>

#include "common/result.h"
#include "model/system_report.h"

namespace vlbodvar::system {

struct OsStatsPaths {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";
  std::string run = "/run";
};

// Virtual memory and swap from one read of meminfo.
struct MemoryFigures {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t free = 0;
  uint64_t buffers = 0;
  uint64_t cached = 0;  // page cache plus reclaimable slab
  uint64_t swap_total = 0;
  uint64_t swap_free = 0;
};

class OsStats {
 public:
  explicit OsStats(OsStatsPaths paths = {}) : paths_(std::move(paths)) {}

  common::Result<model::HostInfo> ReadHost() const;
  // One record per logical processor, in the kernel's order.
  common::Result<std::vector<model::CpuInfo>> ReadCpus() const;
  // In interface index order.
  common::Result<std::vector<model::NetInterface>> ReadInterfaces() const;
  common::Result<model::LoadAverage> ReadLoad() const;
  common::Result<model::DiskUsage> ReadDiskUsage(const std::string& mount_point) const;
  common::Result<MemoryFigures> ReadMemory() const;

 private:
  std::string Proc(const std::string& name) const { return paths_.proc + "/" + name; }

  OsStatsPaths paths_;
};

// The report's memory record filled from the virtual memory figures (used = total - free -
// buffers - cached) and the swap figures.
void FillVirtualMemory(const MemoryFigures& figures, model::Memory& memory);
void FillSwap(const MemoryFigures& figures, model::Memory& memory);

}  // namespace vlbodvar::system
