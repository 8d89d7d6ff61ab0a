/*
 * Compares the figures OsStats reads with what the host reports through the C library. These are
 * processor count, host name, kernel release and architecture, uptime, boot time, process count,
 * the loopback interface, memory, root file system and load. MemoryRecord checks FillVirtualMemory
 * and FillSwap against fixed numbers. OsStatsWithoutProc points every root at missing directories
 * and checks that each read reports failure.
 */
#include "system/os_stats.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace vlbodvar::system {
namespace {

// The figures the reader gives against the ones the host reports through other means.
TEST(OsStatsOnTheHost, ProcessorCountMatches) {
  // Expects one entry per online processor, numbered from 0 in order, each counted as a single
  // core.
  auto cpus = OsStats().ReadCpus();
  ASSERT_TRUE(cpus.ok()) << cpus.error().Message();
  EXPECT_EQ(static_cast<long>(cpus->size()), sysconf(_SC_NPROCESSORS_ONLN));
  for (size_t i = 0; i < cpus->size(); ++i) {
    EXPECT_EQ((*cpus)[i].Cpu, static_cast<int32_t>(i));
    EXPECT_EQ((*cpus)[i].Cores, 1);
  }
}

TEST(OsStatsOnTheHost, HostnameKernelAndProcessesMatch) {
  auto host = OsStats().ReadHost();
  ASSERT_TRUE(host.ok()) << host.error().Message();
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name);
  utsname uts{};
  uname(&uts);
  struct sysinfo info {};
  sysinfo(&info);
  EXPECT_EQ(host->Hostname, name);
  EXPECT_EQ(host->Os, "linux");
  EXPECT_EQ(host->KernelVersion, uts.release);
  EXPECT_EQ(host->KernelArch, uts.machine);
  // Uptime and boot time are read at slightly different moments than sysinfo, so a 2 second margin
  // is allowed. Processes may start or exit between the two reads, hence the margin of 200 on
  // their count.
  EXPECT_NEAR(static_cast<double>(host->Uptime), static_cast<double>(info.uptime), 2);
  EXPECT_NEAR(static_cast<double>(host->BootTime), static_cast<double>(time(nullptr) - info.uptime),
              2);
  EXPECT_GE(host->Procs, 1u);
  EXPECT_NEAR(static_cast<double>(host->Procs), static_cast<double>(info.procs), 200);
  EXPECT_FALSE(host->Platform.empty());
}

TEST(OsStatsOnTheHost, LoopbackComesFirstWithItsAddress) {
  auto interfaces = OsStats().ReadInterfaces();
  ASSERT_TRUE(interfaces.ok()) << interfaces.error().Message();
  auto lo = std::find_if(interfaces->begin(), interfaces->end(),
                         [](const auto& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  // On Linux the loopback interface is index 1 with MTU 65536 and no hardware address, and its
  // address is listed in CIDR form. The whole list must be sorted by index.
  EXPECT_EQ(lo->Index, 1);
  EXPECT_EQ(lo->Mtu, 65536);
  EXPECT_EQ(lo->HardwareAddr, "");
  EXPECT_NE(std::find(lo->Addrs.begin(), lo->Addrs.end(), "127.0.0.1/8"), lo->Addrs.end());
  EXPECT_NE(std::find(lo->Flags.begin(), lo->Flags.end(), "loopback"), lo->Flags.end());
  EXPECT_NE(std::find(lo->Flags.begin(), lo->Flags.end(), "up"), lo->Flags.end());
  EXPECT_TRUE(std::is_sorted(interfaces->begin(), interfaces->end(),
                             [](const auto& a, const auto& b) { return a.Index < b.Index; }));
}

TEST(OsStatsOnTheHost, MemoryAndRootFileSystemMatch) {
  struct sysinfo info {};
  sysinfo(&info);
  auto memory = OsStats().ReadMemory();
  ASSERT_TRUE(memory.ok()) << memory.error().Message();
  // Totals are counts times mem_unit and must match exactly; free figures change too fast to
  // compare.
  EXPECT_EQ(memory->total, static_cast<uint64_t>(info.totalram) * info.mem_unit);
  EXPECT_EQ(memory->swap_total, static_cast<uint64_t>(info.totalswap) * info.mem_unit);

  struct statvfs fs {};
  statvfs("/", &fs);
  auto usage = OsStats().ReadDiskUsage("/");
  ASSERT_TRUE(usage.ok()) << usage.error().Message();
  EXPECT_EQ(usage->Path, "/");
  EXPECT_FALSE(usage->Fstype.empty());
  // Total is f_blocks times f_frsize, and the used percentage must stay between 0 and 100.
  EXPECT_EQ(usage->Total, static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
  EXPECT_EQ(usage->InodesTotal, fs.f_files);
  EXPECT_GE(usage->UsedPercent, 0);
  EXPECT_LE(usage->UsedPercent, 100);

  auto load = OsStats().ReadLoad();
  ASSERT_TRUE(load.ok()) << load.error().Message();
  EXPECT_GE(load->Load1, 0);
}

TEST(MemoryRecord, UsedLeavesOutFreeBuffersAndCache) {
  MemoryFigures figures;
  figures.total = 1000;
  figures.free = 100;
  figures.buffers = 50;
  figures.cached = 250;
  figures.available = 380;
  figures.swap_total = 400;
  figures.swap_free = 300;
  model::Memory memory;
  FillVirtualMemory(figures, memory);
  FillSwap(figures, memory);
  // Used = total − free − buffers − cached = 1000 − 100 − 50 − 250 = 600, which is 60% of 1000.
  // Available is copied, not derived. SwapUsed = 400 − 300 = 100, which is 25% of 400.
  EXPECT_EQ(memory.Used, 600u);
  EXPECT_DOUBLE_EQ(memory.UsedPercent, 60.0);
  EXPECT_EQ(memory.Available, 380u);
  EXPECT_EQ(memory.SwapUsed, 100u);
  EXPECT_DOUBLE_EQ(memory.SwapUsedPercent, 25.0);

  // No swap: no division by zero.
  model::Memory no_swap;
  // With every figure zero the swap total is 0, and the percentage stays 0.
  FillSwap(MemoryFigures{}, no_swap);
  EXPECT_EQ(no_swap.SwapUsedPercent, 0);
}

TEST(OsStatsWithoutProc, EveryProcReadFails) {
  // The four paths replace the proc, sys, etc and run roots; none exists, so each read listed
  // below must report an error.
  OsStats os({"/nonexistent/proc", "/nonexistent/sys", "/nonexistent/etc", "/nonexistent/run"});
  EXPECT_FALSE(os.ReadHost().ok());
  EXPECT_FALSE(os.ReadCpus().ok());
  EXPECT_FALSE(os.ReadLoad().ok());
  EXPECT_FALSE(os.ReadMemory().ok());
  EXPECT_FALSE(os.ReadDiskUsage("/nonexistent/mount").ok());
}

}  // namespace
}  // namespace vlbodvar::system
