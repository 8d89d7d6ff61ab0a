/*
 * Converts the system and activity report records into JSON objects with fixed key names. Nested
 * records are assigned directly, so FullSystemInfo reaches SystemOsInfo and Hardware, and
 * SystemOsInfo reaches its CPU, host, interface and WAN records, through these same overloads.
 * Empty lists and absent optionals become null instead of being left out or written as []. Each
 * overload first resets j to an empty object, so nothing from an earlier value survives.
 */
#include "model/system_report.h"

namespace vlbodvar::model {
namespace {

// A list, or null when there is nothing in it.
template <typename T>
common::Json ListOrNull(const std::vector<T>& items) {
  // An empty vector becomes null, not []. For example, an interface with no flags is written with
  // "flags": null.
  if (items.empty()) return nullptr;
  return items;
}

template <typename T>
common::Json OrNull(const std::optional<T>& value) {
  // An absent value becomes null; a present one is converted by its own to_json.
  if (!value) return nullptr;
  return *value;
}

}  // namespace

void to_json(common::Json& j, const CpuInfo& v) {
  j = common::Json::object();
  j["cpu"] = v.Cpu;
  j["vendorId"] = v.VendorId;
  j["family"] = v.Family;
  j["model"] = v.Model;
  j["physicalId"] = v.PhysicalId;
  j["cores"] = v.Cores;
  j["modelName"] = v.ModelName;
  j["mhz"] = v.Mhz;
}

void to_json(common::Json& j, const HostInfo& v) {
  j = common::Json::object();
  j["hostname"] = v.Hostname;
  j["uptime"] = v.Uptime;
  j["bootTime"] = v.BootTime;
  j["procs"] = v.Procs;
  j["os"] = v.Os;
  j["platform"] = v.Platform;
  j["platformFamily"] = v.PlatformFamily;
  j["platformVersion"] = v.PlatformVersion;
  j["kernelVersion"] = v.KernelVersion;
  j["kernelArch"] = v.KernelArch;
  j["virtualizationSystem"] = v.VirtualizationSystem;
  j["virtualizationRole"] = v.VirtualizationRole;
  j["hostid"] = v.HostId;
}

void to_json(common::Json& j, const NetInterface& v) {
  j = common::Json::object();
  j["index"] = v.Index;
  j["mtu"] = v.Mtu;
  j["name"] = v.Name;
  j["hardwareaddr"] = v.HardwareAddr;
  j["flags"] = ListOrNull(v.Flags);
  if (v.Addrs.empty()) {
    j["addrs"] = nullptr;
  } else {
    auto& addrs = j["addrs"] = common::Json::array();
    for (const auto& addr : v.Addrs) addrs.push_back(common::Json{{"addr", addr}});
  }
}

void to_json(common::Json& j, const MobileNetwork& v) {
  j = common::Json::object();
  j["operator"] = v.Operator;
  j["iccid"] = v.Iccid;
}

void to_json(common::Json& j, const Hardware& v) {
  j = common::Json::object();
  j["mobileNet"] = v.MobileNet;
}

void to_json(common::Json& j, const SystemOsInfo& v) {
  j = common::Json::object();
  // An absent list and a present but empty list both become null. Writing common::Json(nullptr)
  // gives both branches of the conditional the same type.
  j["cpu"] = v.Cpu ? ListOrNull(*v.Cpu) : common::Json(nullptr);
  j["host"] = OrNull(v.Host);
  // Unlike "cpu", a present but empty interface list is written as [], since OrNull passes any
  // present vector through.
  j["netInterfaces"] = OrNull(v.NetInterfaces);
  // No WAN connections gives null; otherwise each entry is written by WanConnection's to_json.
  j["wanConnections"] = ListOrNull(v.WanConnections);
}

void to_json(common::Json& j, const FullSystemInfo& v) {
  j = common::Json::object();
  j["osInfo"] = v.OsInfo;
  j["hardware"] = v.Hardware;
}

void to_json(common::Json& j, const LoadAverage& v) {
  j = common::Json::object();
  j["load1"] = v.Load1;
  j["load5"] = v.Load5;
  j["load15"] = v.Load15;
}

void to_json(common::Json& j, const DiskUsage& v) {
  j = common::Json::object();
  j["path"] = v.Path;
  j["fstype"] = v.Fstype;
  j["total"] = v.Total;
  j["free"] = v.Free;
  j["used"] = v.Used;
  j["usedPercent"] = v.UsedPercent;
  j["inodesTotal"] = v.InodesTotal;
  j["inodesUsed"] = v.InodesUsed;
  j["inodesFree"] = v.InodesFree;
  j["inodesUsedPercent"] = v.InodesUsedPercent;
}

void to_json(common::Json& j, const Memory& v) {
  j = common::Json::object();
  j["total"] = v.Total;
  j["available"] = v.Available;
  j["used"] = v.Used;
  j["usedPercent"] = v.UsedPercent;
  j["free"] = v.Free;
  j["swapTotal"] = v.SwapTotal;
  j["swapUsed"] = v.SwapUsed;
  j["swapFree"] = v.SwapFree;
  j["swapUsedPercent"] = v.SwapUsedPercent;
}

void to_json(common::Json& j, const EMMCInfo& v) {
  j = common::Json::object();
  j["lifeTimeWriteKilobytes"] = v.LifeTimeWriteKilobytes;
  j["lifeTimeEstimateTypeA"] = v.LifeTimeEstimateTypeA;
  j["lifeTimeEstimateTypeB"] = v.LifeTimeEstimateTypeB;
  j["preEolInfo"] = v.PreEOLInfo;
}

void to_json(common::Json& j, const SystemActivityInfo& v) {
  j = common::Json::object();
  j["cpu"] = OrNull(v.Cpu);
  j["hdd"] = OrNull(v.Hdd);
  j["mem"] = v.Mem;
  // Always an object whose only key, connStats, is null. Nothing in the record feeds it.
  j["net"] = common::Json{{"connStats", nullptr}};
  j["emmc"] = v.EMMC;
}

}  // namespace vlbodvar::model
