#pragma once

// The wear figures of the hub's eMMC flash: kilobytes written to the data partition over its
// life, and the life time estimates of the extended CSD register (bytes 267 to 269).

#include <string>
#include <string_view>

#include "command/executor.h"
#include "common/error.h"
#include "model/system_report.h"

namespace vlbodvar::system {

struct EmmcPaths {
  std::string lifetime_writes = "/sys/fs/ext4/mmcblk0p2/lifetime_write_kbytes";
  // Readable by root only (debugfs), hence read through sudo.
  std::string ext_csd = "/sys/kernel/debug/mmc0/mmc0:0001/ext_csd";
};

struct EmmcReading {
  model::EMMCInfo info;
  // Why the life time estimates are empty; nil when they were read.
  common::Error estimate_error;
};

class EmmcWearReader {
 public:
  explicit EmmcWearReader(command::Executor& executor, EmmcPaths paths = {})
      : executor_(executor), paths_(std::move(paths)) {}

  // Both reads, each failure logged; never fails as a whole.
  EmmcReading Read();

 private:
  command::Executor& executor_;
  EmmcPaths paths_;
};

// The lifetime-writes file's text: every line feed, space and tab removed, the rest a signed
// decimal number.
common::Result<int64_t> ParseLifetimeWrites(std::string_view output);

// The extended CSD dump (one line of hex digits, two per byte): "0x" + lower-case hex without
// leading zeros of PRE_EOL_INFO, DEVICE_LIFE_TIME_EST_TYP_A and _B. Fails when the dump does not
// decode or holds fewer than 270 bytes.
struct LifeTimeEstimates {
  std::string pre_eol;
  std::string type_a;
  std::string type_b;
};
common::Result<LifeTimeEstimates> ParseExtCsd(std::string_view output);

}  // namespace vlbodvar::system
