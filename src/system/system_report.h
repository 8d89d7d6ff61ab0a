#pragma once

// The two read-only snapshots of the hub: the full system information (host, processors,
// interfaces, WAN connection, SIM card) and the system activity (load, root file system, memory,
// swap, eMMC wear). Every request reads afresh; a figure that cannot be read is logged and left
// empty, zero or null, and the report is built all the same.

#include <stop_token>

#include "model/system_report.h"
#include "system/emmc_wear.h"
#include "system/hardware.h"
#include "system/os_stats.h"
#include "system/wan_connection.h"

namespace vlbodvar::system {

class SystemReporter {
 public:
  SystemReporter(const OsStats& os, EmmcWearReader& emmc, const HardwareProbe& hardware,
                 WanConnectionBuilder& wan)
      : os_(os), emmc_(emmc), hardware_(hardware), wan_(wan) {}

  // A request of `stop` cuts the modem apps' answers short (the report goes out without them).
  model::FullSystemInfo GetFullSystemInfo(std::stop_token stop = {});
  model::SystemActivityInfo GetSystemActivity();

 private:
  const OsStats& os_;
  EmmcWearReader& emmc_;
  const HardwareProbe& hardware_;
  WanConnectionBuilder& wan_;
};

}  // namespace vlbodvar::system
