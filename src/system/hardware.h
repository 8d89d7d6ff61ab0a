#pragma once

// Small probes of the hub's hardware: the built-in modem's SIM card and the radio device nodes.

#include <string>

#include "model/system_report.h"

namespace vlbodvar::system {

// A radio's device name under the radio directory, e.g. "Zigbee" or "EnOcean".
using HubRadio = std::string;

struct HardwarePaths {
  // JSON object of texts written by the hub's modem setup; "ICCID" is the SIM card number.
  std::string modem_file = "/var/lib/veltro/hub/modem.json";
  // Each present radio has a device node here.
  std::string radio_directory = "/dev/veltro/";
};

class HardwareProbe {
 public:
  explicit HardwareProbe(HardwarePaths paths = {}) : paths_(std::move(paths)) {}

  // The SIM card from the modem file; an empty record when it is missing or malformed.
  model::Hardware GetHardware() const;
  // Whether the radio's device node exists (a directory of that name is not a radio).
  bool HasRadio(const HubRadio& radio) const;

 private:
  HardwarePaths paths_;
};

}  // namespace vlbodvar::system
