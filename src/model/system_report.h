/*
 * Declares the plain records behind the system and activity reports, plus the to_json overloads
 * that write them. FullSystemInfo nests SystemOsInfo and Hardware. SystemActivityInfo groups load,
 * disk, memory and eMMC figures. Optional members mark data that may be missing and are written as
 * null. Fields default to zero or empty, so a partly filled record still serialises with every key
 * present.
 */
#pragma once

// The records of the system and activity reports, written with exactly the keys the peers read
// (lower camel case). An absent record or list is written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "model/wan.h"

namespace vlbodvar::model {

struct CpuInfo {
  int32_t Cpu = 0;
  std::string VendorId;
  std::string Family;
  std::string Model;
  std::string PhysicalId;
  int32_t Cores = 0;
  std::string ModelName;
  double Mhz = 0;
};

struct HostInfo {
  std::string Hostname;
  uint64_t Uptime = 0;    // seconds
  uint64_t BootTime = 0;  // seconds since the epoch
  uint64_t Procs = 0;
  std::string Os;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string KernelArch;
  std::string VirtualizationSystem;
  std::string VirtualizationRole;
  std::string HostId;
};

struct NetInterface {
  int64_t Index = 0;
  int64_t Mtu = 0;
  std::string Name;
  std::string HardwareAddr;
  // Written as null when empty.
  std::vector<std::string> Flags;
  // Addresses with their prefix length, e.g. 192.168.1.10/24.
  std::vector<std::string> Addrs;
};

struct MobileNetwork {
  std::string Operator;  // always empty on this hub
  std::string Iccid;
};

struct Hardware {
  MobileNetwork MobileNet;
};

struct SystemOsInfo {
  // Absent and present-but-empty are both written as null.
  std::optional<std::vector<CpuInfo>> Cpu;
  std::optional<HostInfo> Host;
  // An absent list is written as null, but a present empty one is written as [].
  std::optional<std::vector<NetInterface>> NetInterfaces;
  // Written as null when empty.
  std::vector<WanConnection> WanConnections;
};

struct FullSystemInfo {
  SystemOsInfo OsInfo;
  // Qualified because inside FullSystemInfo the member name Hardware would otherwise change what
  // the name Hardware refers to.
  model::Hardware Hardware;
};

struct LoadAverage {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
};

struct DiskUsage {
  std::string Path;
  std::string Fstype;
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
  uint64_t InodesTotal = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
};

struct Memory {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
  uint64_t Free = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
  double SwapUsedPercent = 0;
};

struct EMMCInfo {
  int64_t LifeTimeWriteKilobytes = 0;
  std::string LifeTimeEstimateTypeA;
  std::string LifeTimeEstimateTypeB;
  std::string PreEOLInfo;
};

struct SystemActivityInfo {
  // Written as null under "cpu" and "hdd" when absent.
  std::optional<LoadAverage> Cpu;
  std::optional<DiskUsage> Hdd;
  // Always written, as zeros when nothing was filled in.
  Memory Mem;
  // "net" carries only "connStats", which this hub never fills.
  EMMCInfo EMMC;
};

void to_json(common::Json& j, const CpuInfo& v);
void to_json(common::Json& j, const HostInfo& v);
void to_json(common::Json& j, const NetInterface& v);
void to_json(common::Json& j, const MobileNetwork& v);
void to_json(common::Json& j, const Hardware& v);
void to_json(common::Json& j, const SystemOsInfo& v);
void to_json(common::Json& j, const FullSystemInfo& v);
void to_json(common::Json& j, const LoadAverage& v);
void to_json(common::Json& j, const DiskUsage& v);
void to_json(common::Json& j, const Memory& v);
void to_json(common::Json& j, const EMMCInfo& v);
void to_json(common::Json& j, const SystemActivityInfo& v);

}  // namespace vlbodvar::model
