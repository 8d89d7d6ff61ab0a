#pragma once

// The record of how the hub reaches the internet: the address and name of the interface that
// carries the default route, the kind of link, and the modem's figures from whichever modem app
// is installed (red-lynx first, then the MikroTik adapter routix).

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "model/system_report.h"
#include "model/wan.h"
#include "system/clients/mikrotik_client.h"
#include "system/clients/red_lynx_client.h"

namespace vlbodvar::system {

// A public address; the route to it is the WAN route. Nothing is sent to it.
inline constexpr const char* kWanProbeAddress = "8.8.8.8";

// The local address the kernel picks for `probe_address` (a UDP socket connected to it on port
// 80, no datagram sent), or empty when there is no route; the failure is logged.
std::string GetLocalIPOfWanInterface(const std::string& probe_address = kWanProbeAddress);

// MikroTik uptime texts such as 1d2h3m4s, 3h15m0s or 45s, in seconds; 0 (logged) when a part is
// not a number or the seconds part is missing.
uint64_t UptimeToSeconds(std::string_view uptime);

// Names the WAN interface: every interface with an address whose text contains the WAN address
// (a later one overrides an earlier one) sets the name, and the type from the name: "ppp" is LTE,
// "eth" is Ethernet only while no type is known, "wlan" is Wi-Fi.
void DetectWanInterface(model::WanConnection& wan,
                        const std::vector<model::NetInterface>& interfaces);

// Names of the installed packages.
using InstalledPackageNames = std::function<std::vector<std::string>()>;

class WanConnectionBuilder {
 public:
  WanConnectionBuilder(InstalledPackageNames installed, clients::RedLynxClient& red_lynx,
                       clients::MikrotikClient& mikrotik,
                       std::string probe_address = kWanProbeAddress)
      : installed_(std::move(installed)),
        red_lynx_(red_lynx),
        mikrotik_(mikrotik),
        probe_address_(std::move(probe_address)) {}

  // Never fails: missing figures are logged and left empty or zero. A silent modem app costs
  // its time limit, or less: a request of `stop` ends the wait for it at once.
  model::WanConnection GetWanConnection(const model::FullSystemInfo& info,
                                        std::stop_token stop = {});

 private:
  void ProbeRedLynx(model::WanConnection& wan, std::stop_token stop);
  void ProbeRoutix(model::WanConnection& wan, std::stop_token stop);

  InstalledPackageNames installed_;
  clients::RedLynxClient& red_lynx_;
  clients::MikrotikClient& mikrotik_;
  std::string probe_address_;
};

}  // namespace vlbodvar::system
