/*
 * Gathers host, CPU, network interface, load, disk and memory figures from proc, sys, etc and run
 * files and from system calls; the file roots come from paths_ and Proc. Each OsStats reader
 * builds its own model record and keeps no state between calls. Text is parsed by small helpers
 * that trim spaces and quotes and read numbers leniently, so a field that does not parse is left
 * as zero. ReadMemory only collects raw figures; FillVirtualMemory and FillSwap turn them into the
 * reported memory and swap values, keeping differences at zero or above.
 */
#include "system/os_stats.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "common/files.h"

namespace vlbodvar::system {
namespace {

// Strips spaces, tabs, line ends and double quotes from both ends, so os-release values lose their
// quotes; text made only of these characters gives an empty view.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\"";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// from_chars leaves the value at zero on a parse failure and stops at the first non-digit, so
// "1500 kB" gives 1500.
template <typename T>
T ToNumber(std::string_view text) {
  T value{};
  text = Trim(text);
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// strtod needs a NUL-terminated string, hence the copy. Text that is not a number gives 0.0, and
// parsing stops at the first space, so "350.27 1200.5" gives 350.27.
double ToDouble(std::string_view text) {
  const std::string copy(Trim(text));
  return std::strtod(copy.c_str(), nullptr);
}

// "key: value" or "KEY=value" lines; the first occurrence of a key wins.
std::map<std::string, std::string> KeyValues(std::string_view text, char separator) {
  std::map<std::string, std::string> values;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(separator);
    if (at == std::string::npos) continue;
    // Both sides are trimmed, so "MemTotal:    1024 kB" maps MemTotal to "1024 kB"; lines without
    // the separator are skipped.
    values.emplace(std::string(Trim(line.substr(0, at))), std::string(Trim(line.substr(at + 1))));
  }
  return values;
}

// A missing or unreadable file gives empty text, which callers treat as absent; only the first
// line is kept, trimmed.
std::string FirstLine(const std::string& path) {
  auto content = common::ReadFile(path);
  if (!content.ok()) return {};
  return std::string(Trim(content->substr(0, content->find('\n'))));
}

// A zero whole gives 0 instead of a division by zero; for example, with no swap the used percent
// is 0.
double Percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// The family's own address structure, copied out: a sockaddr is less aligned than the
// structures it stands for on 32-bit ARM, so a pointer cast would be a misaligned access.
template <typename Address>
Address CopyAddress(const sockaddr* address) {
  Address copy;
  std::memcpy(&copy, address, sizeof copy);
  return copy;
}

std::string AddressText(const sockaddr* addr, const sockaddr* mask) {
  char text[INET6_ADDRSTRLEN] = {};
  int prefix = 0;
  if (addr->sa_family == AF_INET) {
    const auto in = CopyAddress<sockaddr_in>(addr);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    if (mask) prefix = std::popcount(CopyAddress<sockaddr_in>(mask).sin_addr.s_addr);
  } else {
    const auto in6 = CopyAddress<sockaddr_in6>(addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    if (mask) {
      for (unsigned char byte : CopyAddress<sockaddr_in6>(mask).sin6_addr.s6_addr) {
        prefix += std::popcount(byte);
      }
    }
  }
  return fmt::format("{}/{}", text, prefix);
}

std::vector<std::string> FlagNames(unsigned int flags) {
  std::vector<std::string> names;
  if (flags & IFF_UP) names.emplace_back("up");
  if (flags & IFF_BROADCAST) names.emplace_back("broadcast");
  if (flags & IFF_LOOPBACK) names.emplace_back("loopback");
  if (flags & IFF_POINTOPOINT) names.emplace_back("pointtopoint");
  if (flags & IFF_MULTICAST) names.emplace_back("multicast");
  if (flags & IFF_RUNNING) names.emplace_back("running");
  return names;
}

// An all-zero address gives empty text; otherwise the first sll_halen bytes are written as
// lowercase hex pairs joined by ':'.
std::string HardwareAddress(const sockaddr_ll* link) {
  const bool all_zero = std::all_of(link->sll_addr, link->sll_addr + link->sll_halen,
                                    [](unsigned char b) { return b == 0; });
  if (all_zero) return {};
  std::string text;
  for (int i = 0; i < link->sll_halen; ++i) {
    if (i) text += ':';
    text += fmt::format("{:02x}", link->sll_addr[i]);
  }
  return text;
}

}  // namespace

// Only gethostname and the uptime and stat reads are fatal; every other source is optional and
// leaves its fields empty when absent.
common::Result<model::HostInfo> OsStats::ReadHost() const {
  model::HostInfo host;
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return common::OsError("gethostname", "", errno);
  host.Hostname = name;

  auto uptime = common::ReadFile(Proc("uptime"));
  if (!uptime.ok()) return uptime.error();
  // The uptime is cut to whole seconds.
  host.Uptime = static_cast<uint64_t>(ToDouble(uptime.value()));
  auto stat = common::ReadFile(Proc("stat"));
  if (!stat.ok()) return stat.error();
  if (const auto at = stat->find("\nbtime "); at != std::string::npos) {
    // The 7 skips "\nbtime "; 20 characters hold any 64-bit number, and ToNumber stops at the
    // line's end.
    host.BootTime = ToNumber<uint64_t>(std::string_view(*stat).substr(at + 7, 20));
  }

  if (DIR* dir = opendir(paths_.proc.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      // Only entries whose names start with 1 to 9 count, which excludes "." and ".." and every
      // name that starts with a letter.
      if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++host.Procs;
    }
    closedir(dir);
  }

  utsname uts{};
  if (uname(&uts) == 0) {
    host.Os = fmt::format("{}", uts.sysname);
    std::transform(host.Os.begin(), host.Os.end(), host.Os.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    host.KernelVersion = uts.release;
    host.KernelArch = uts.machine;
  }

  if (auto release = common::ReadFile(paths_.etc + "/os-release"); release.ok()) {
    const auto fields = KeyValues(release.value(), '=');
    auto get = [&](const char* key) {
      auto it = fields.find(key);
      return it == fields.end() ? std::string() : it->second;
    };
    host.Platform = get("ID");
    const std::string like = get("ID_LIKE");
    // The family is the first word of ID_LIKE, so "rhel fedora" gives "rhel"; without ID_LIKE the
    // platform is its own family.
    host.PlatformFamily = like.empty() ? host.Platform : like.substr(0, like.find(' '));
    host.PlatformVersion = get("VERSION_ID");
  }
  // Debian's point release is finer than the os-release version.
  if (std::string debian = FirstLine(paths_.etc + "/debian_version"); !debian.empty()) {
    host.PlatformVersion = debian;
  }

  // A container marker takes precedence over a hypervisor type; both report the role "guest".
  if (std::string container = FirstLine(paths_.run + "/systemd/container"); !container.empty()) {
    host.VirtualizationSystem = container;
    host.VirtualizationRole = "guest";
  } else if (std::string hypervisor = FirstLine(paths_.sys + "/hypervisor/type");
             !hypervisor.empty()) {
    host.VirtualizationSystem = hypervisor;
    host.VirtualizationRole = "guest";
  }

  host.HostId = FirstLine(paths_.sys + "/class/dmi/id/product_uuid");
  // The machine-id file is used only when the DMI UUID is missing or unreadable.
  if (host.HostId.empty()) host.HostId = FirstLine(paths_.etc + "/machine-id");
  return host;
}

common::Result<std::vector<model::CpuInfo>> OsStats::ReadCpus() const {
  auto content = common::ReadFile(Proc("cpuinfo"));
  if (!content.ok()) return content.error();
  std::vector<model::CpuInfo> cpus;
  std::istringstream in(content.value());
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(':');
    if (at == std::string::npos) continue;
    const std::string key(Trim(line.substr(0, at)));
    const std::string value(Trim(line.substr(at + 1)));
    // A "processor" line starts a new record, and later keys fill the last one; keys before the
    // first processor line are ignored.
    if (key == "processor") {
      // Each logical processor counts as one core, as the kernel lists them.
      cpus.push_back(model::CpuInfo{ToNumber<int32_t>(value), "", "", "", "", 1, "", 0});
      continue;
    }
    if (cpus.empty()) continue;
    auto& cpu = cpus.back();
    // The x86 key always overwrites; the ARM key fills the field only while it is still empty. The
    // same rule holds for the next two branches.
    if (key == "vendor_id" || (key == "CPU implementer" && cpu.VendorId.empty())) {
      cpu.VendorId = value;
    } else if (key == "cpu family" || (key == "CPU architecture" && cpu.Family.empty())) {
      cpu.Family = value;
    } else if (key == "model" || (key == "CPU part" && cpu.Model.empty())) {
      cpu.Model = value;
    } else if (key == "physical id") {
      cpu.PhysicalId = value;
    } else if (key == "model name" || key == "Processor") {
      cpu.ModelName = value;
    } else if (key == "cpu MHz") {
      cpu.Mhz = ToDouble(value);
    }
  }
  // ARM kernels give no speed in cpuinfo; cpufreq has the highest one in kHz.
  for (auto& cpu : cpus) {
    if (cpu.Mhz != 0) continue;
    const std::string max = FirstLine(
        fmt::format("{}/devices/system/cpu/cpu{}/cpufreq/cpuinfo_max_freq", paths_.sys, cpu.Cpu));
    // Converts kHz to MHz: 1200000 gives 1200.
    if (!max.empty()) cpu.Mhz = ToDouble(max) / 1000.0;
  }
  return cpus;
}

common::Result<std::vector<model::NetInterface>> OsStats::ReadInterfaces() const {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return common::OsError("getifaddrs", "", errno);
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);

  std::map<std::string, model::NetInterface> by_name;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs gives an entry per address; the first entry for each name sets its name, index,
    // flags and MTU.
    auto& iface = by_name[entry->ifa_name];
    if (iface.Name.empty()) {
      iface.Name = entry->ifa_name;
      iface.Index = if_nametoindex(entry->ifa_name);
      iface.Flags = FlagNames(entry->ifa_flags);
      iface.Mtu = ToNumber<int64_t>(
          FirstLine(fmt::format("{}/class/net/{}/mtu", paths_.sys, entry->ifa_name)));
    }
    // An entry without an address still creates its interface, with no address added.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto link = CopyAddress<sockaddr_ll>(entry->ifa_addr);
      iface.HardwareAddr = HardwareAddress(&link);
    } else if (family == AF_INET || family == AF_INET6) {
      iface.Addrs.push_back(AddressText(entry->ifa_addr, entry->ifa_netmask));
    }
  }
  std::vector<model::NetInterface> interfaces;
  for (auto& [name, iface] : by_name) interfaces.push_back(std::move(iface));
  // Sorted by kernel interface index; because the sort is stable, interfaces with equal indexes
  // keep the map's name order.
  std::stable_sort(interfaces.begin(), interfaces.end(),
                   [](const auto& a, const auto& b) { return a.Index < b.Index; });
  return interfaces;
}

common::Result<model::LoadAverage> OsStats::ReadLoad() const {
  auto content = common::ReadFile(Proc("loadavg"));
  if (!content.ok()) return content.error();
  std::istringstream in(content.value());
  model::LoadAverage load;
  // Only the first three fields are read; a file with fewer numbers, or fields that are not
  // numbers, is an error.
  if (!(in >> load.Load1 >> load.Load5 >> load.Load15)) {
    return common::Errorf("unexpected content of {}", Proc("loadavg"));
  }
  return load;
}

common::Result<model::DiskUsage> OsStats::ReadDiskUsage(const std::string& mount_point) const {
  struct statvfs fs {};
  if (statvfs(mount_point.c_str(), &fs) != 0) return common::OsError("statvfs", mount_point, errno);
  model::DiskUsage usage;
  usage.Path = mount_point;
  // The last mount over the point is the one in effect.
  if (auto mounts = common::ReadFile(Proc("self/mounts")); mounts.ok()) {
    std::istringstream in(mounts.value());
    std::string device, point, type, rest;
    // Each line gives device, mount point and type; getline discards the rest. Each later match
    // overwrites Fstype, and an unreadable mounts file leaves it empty.
    while (in >> device >> point >> type && std::getline(in, rest)) {
      if (point == mount_point) usage.Fstype = type;
    }
  }
  const uint64_t unit = fs.f_frsize;
  // All counts are in f_frsize units. Free uses f_bavail, the space open to unprivileged users,
  // while Used counts from f_bfree. The percent is therefore taken over Used+Free: 1000 blocks
  // with 100 free and 50 available give 900/950, about 94.7%.
  usage.Total = fs.f_blocks * unit;
  usage.Free = fs.f_bavail * unit;
  usage.Used = (fs.f_blocks - fs.f_bfree) * unit;
  usage.UsedPercent = Percent(usage.Used, usage.Used + usage.Free);
  usage.InodesTotal = fs.f_files;
  usage.InodesFree = fs.f_ffree;
  // Kept at zero if the free count exceeds the total.
  usage.InodesUsed = fs.f_files >= fs.f_ffree ? fs.f_files - fs.f_ffree : 0;
  usage.InodesUsedPercent = Percent(usage.InodesUsed, usage.InodesTotal);
  return usage;
}

common::Result<MemoryFigures> OsStats::ReadMemory() const {
  auto content = common::ReadFile(Proc("meminfo"));
  if (!content.ok()) return content.error();
  const auto fields = KeyValues(content.value(), ':');
  auto kib = [&](const char* key) -> uint64_t {
    auto it = fields.find(key);
    // meminfo values are in kB, so "2048 kB" becomes 2097152 bytes; a missing key gives 0.
    return it == fields.end() ? 0 : ToNumber<uint64_t>(it->second) * 1024;
  };
  // Only MemTotal is required; every other key may be absent.
  if (!fields.count("MemTotal")) return common::Errorf("no MemTotal in {}", Proc("meminfo"));
  MemoryFigures figures;
  figures.total = kib("MemTotal");
  figures.free = kib("MemFree");
  // Kernels that report no MemAvailable fall back to MemFree.
  figures.available = fields.count("MemAvailable") ? kib("MemAvailable") : figures.free;
  figures.buffers = kib("Buffers");
  // Reclaimable slab is counted as cache, so it is not counted as used.
  figures.cached = kib("Cached") + kib("SReclaimable");
  figures.swap_total = kib("SwapTotal");
  figures.swap_free = kib("SwapFree");
  return figures;
}

void FillVirtualMemory(const MemoryFigures& f, model::Memory& memory) {
  memory.Total = f.total;
  memory.Available = f.available;
  memory.Free = f.free;
  // Used is the total minus free, buffers and cache, kept at zero or above: 1000 total, 200 free,
  // 100 buffers and 300 cached give 400 used, which is 40%.
  const uint64_t taken = f.free + f.buffers + f.cached;
  memory.Used = f.total > taken ? f.total - taken : 0;
  memory.UsedPercent = Percent(memory.Used, memory.Total);
}

void FillSwap(const MemoryFigures& f, model::Memory& memory) {
  memory.SwapTotal = f.swap_total;
  memory.SwapFree = f.swap_free;
  // Kept at zero or above if the free figure exceeds the total.
  memory.SwapUsed = f.swap_total > f.swap_free ? f.swap_total - f.swap_free : 0;
  memory.SwapUsedPercent = Percent(memory.SwapUsed, memory.SwapTotal);
}

}  // namespace vlbodvar::system
