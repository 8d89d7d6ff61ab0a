/*
 * Builds the two reports by reading each source in turn through the OS stats, the hardware probe,
 * the eMMC reader and the WAN builder. Each failed read is logged and its field keeps its default,
 * so a report is always returned. The full report fills host, processors and interfaces first,
 * because the WAN builder reads the hardware and interfaces already placed in it.
 */
#include "system/system_report.h"

#include "log/logger.h"

namespace vlbodvar::system {

model::FullSystemInfo SystemReporter::GetFullSystemInfo(std::stop_token stop) {
  model::FullSystemInfo info;
  if (auto host = os_.ReadHost(); host.ok()) {
    info.OsInfo.Host = std::move(host.value());
  } else {
    log::Error("Os info error " + host.error().Message());
  }
  // A failed or empty processor list leaves Cpu unset and writes no log line.
  if (auto cpus = os_.ReadCpus(); cpus.ok() && !cpus->empty()) {
    info.OsInfo.Cpu = std::move(cpus.value());
  }
  if (auto interfaces = os_.ReadInterfaces(); interfaces.ok()) {
    info.OsInfo.NetInterfaces = std::move(interfaces.value());
  } else {
    log::Error("Net interface info error " + interfaces.error().Message());
  }
  info.Hardware = hardware_.GetHardware();
  // The WAN builder reads Hardware.MobileNet and OsInfo.NetInterfaces from this report, so both
  // must be filled before this line; its single result becomes a one-element list.
  info.OsInfo.WanConnections = {wan_.GetWanConnection(info, std::move(stop))};
  return info;
}

model::SystemActivityInfo SystemReporter::GetSystemActivity() {
  model::SystemActivityInfo activity;
  if (auto load = os_.ReadLoad(); load.ok()) {
    activity.Cpu = load.value();
  } else {
    log::Error("System load error " + load.error().Message());
  }
  if (auto usage = os_.ReadDiskUsage("/"); usage.ok()) {
    activity.Hdd = std::move(usage.value());
  } else {
    log::Error("Disk usage error " + usage.error().Message());
  }
  // Virtual memory and swap come from the same read; each keeps its own failure line.
  if (auto memory = os_.ReadMemory(); memory.ok()) {
    FillVirtualMemory(memory.value(), activity.Mem);
    FillSwap(memory.value(), activity.Mem);
  } else {
    log::Errorf("Failed to obtain virtMem value. Err :{}", memory.error().Message());
    log::Errorf("Failed to obtain swapMem value. Err :{}", memory.error().Message());
  }
  EmmcReading emmc = emmc_.Read();
  activity.EMMC = emmc.info;
  if (emmc.estimate_error) {
    log::Errorf("Failed to obtain emmc information. Err :{}", emmc.estimate_error.Message());
  }
  return activity;
}

}  // namespace vlbodvar::system
