/*
 * Assembles the WAN record: the local address the kernel would use toward the probe address,
 * operator and ICCID from the hardware report, then figures from whichever modem app is installed,
 * and last the interface name and link type from the interface list. Red-lynx is asked before
 * routix, and each probe returns at once when a modem model is already set, so the first one that
 * answers wins. The parsing helpers turn the router's uptime and float texts into numbers,
 * yielding 0 on bad input.
 */
#include "system/wan_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/files.h"
#include "common/unique_fd.h"
#include "log/logger.h"

namespace vlbodvar::system {
namespace {

// Splits at the first `separator`: with it, (before, after); without, (fallback, whole).
std::pair<std::string_view, std::string_view> Cut(std::string_view text, char separator,
                                                  std::string_view fallback) {
  // Cut("1d2h", 'd', "0") gives ("1", "2h"); Cut("45s", 'd', "0") gives ("0", "45s").
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return {fallback, text};
  // A second separator ends the rest, as a split keeps only the first two parts.
  std::string_view rest = text.substr(at + 1);
  return {text.substr(0, at), rest.substr(0, rest.find(separator))};
}

std::optional<int64_t> ToInt(std::string_view text) {
  // from_chars takes no leading plus, so one is stripped here; "+-5" is then rejected, as
  // from_chars would otherwise read -5. Empty text fails too.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A float from the router's text; 0 when it is not one.
double ParseFloatOrZero(const std::string& text) {
  // Trailing characters such as "-85dBm" also yield 0, because strtod must consume the whole text.
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // NaN and infinity have no JSON form; they would spoil the whole report.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return 0;
  return value;
}

// An empty text counts as blank, since all_of holds on an empty range.
bool Blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

}  // namespace

std::string GetLocalIPOfWanInterface(const std::string& probe_address) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  if (inet_pton(AF_INET, probe_address.c_str(), &remote.sin_addr) != 1) {
    log::Errorf("invalid WAN probe address {}", probe_address);
    return {};
  }
  common::UniqueFd socket_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) {
    log::Error(common::OsError("socket", "udp", errno).Message());
    return {};
  }
  // After the connect, getsockname reports the source address of the chosen route; with no route
  // the connect itself fails.
  if (connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    log::Error(common::OsError("dial udp", probe_address + ":80", errno).Message());
    return {};
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    log::Error(common::OsError("getsockname", "udp", errno).Message());
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

uint64_t UptimeToSeconds(std::string_view uptime) {
  // "1d2h3m4s" cuts to days "1", hours "2", minutes "3", seconds "4": 86400+7200+180+4 = 93784.
  // "3h15m0s" has no 'd', so days fall back to "0". "5m" leaves an empty seconds part, which ToInt
  // rejects, giving 0.
  const auto [days, after_days] = Cut(uptime, 'd', "0");
  const auto [hours, after_hours] = Cut(after_days, 'h', "0");
  const auto [minutes, after_minutes] = Cut(after_hours, 'm', "0");
  const std::string_view seconds = after_minutes.substr(0, after_minutes.find('s'));

  const std::pair<std::string_view, int64_t> parts[] = {
      {days, 86400}, {hours, 3600}, {minutes, 60}, {seconds, 1}};
  int64_t total = 0;
  for (const auto& [text, unit] : parts) {
    const auto value = ToInt(text);
    if (!value) {
      log::Errorf(
          "failed to parse mikrotik modem session uptime.Err:strconv.Atoi: parsing \"{}\": "
          "invalid syntax",
          text);
      return 0;
    }
    int64_t scaled = 0;
    // A negative or overflowing uptime is no uptime.
    if (*value < 0 || __builtin_mul_overflow(*value, unit, &scaled) ||
        __builtin_add_overflow(total, scaled, &total)) {
      log::Errorf("failed to parse mikrotik modem session uptime.Err:{} out of range", uptime);
      return 0;
    }
  }
  return static_cast<uint64_t>(total);
}

void DetectWanInterface(model::WanConnection& wan,
                        const std::vector<model::NetInterface>& interfaces) {
  for (const auto& iface : interfaces) {
    for (const auto& addr : iface.Addrs) {
      // An address matches when its text contains InterfaceIP; an empty InterfaceIP matches the
      // first address of every interface.
      if (addr.find(wan.InterfaceIP) == std::string::npos) continue;
      log::Debug("WAN interface detected . Name =" + iface.Name);
      wan.InterfaceName = iface.Name;
      if (iface.Name.find("ppp") != std::string::npos) {
        wan.ConnectionType = model::kConnectionLte;
      } else if (iface.Name.find("eth") != std::string::npos) {
        // Set only when no type is known, so the LteOverEth type from ProbeRoutix survives when
        // the router sits on an eth interface.
        if (wan.ConnectionType.empty()) wan.ConnectionType = model::kConnectionEth;
      } else if (iface.Name.find("wlan") != std::string::npos) {
        wan.ConnectionType = model::kConnectionWifi;
      }
      // Leaves only this interface's address loop; later interfaces are still checked and can
      // override name and type.
      break;
    }
  }
}

model::WanConnection WanConnectionBuilder::GetWanConnection(const model::FullSystemInfo& info,
                                                            std::stop_token stop) {
  model::WanConnection wan;
  wan.InterfaceIP = GetLocalIPOfWanInterface(probe_address_);
  wan.NetworkProvider = info.Hardware.MobileNet.Operator;
  wan.ICCID = info.Hardware.MobileNet.Iccid;

  // Without a package lister no modem app is probed.
  const std::vector<std::string> packages = installed_ ? installed_() : std::vector<std::string>{};
  auto installed = [&](const char* name) {
    return std::find(packages.begin(), packages.end(), name) != packages.end();
  };
  // Once red-lynx fills ModemModel, ProbeRoutix returns at once.
  if (installed(clients::kRedLynxPackage)) ProbeRedLynx(wan, stop);
  if (installed(clients::kRoutixPackage)) ProbeRoutix(wan, stop);

  if (info.OsInfo.NetInterfaces) DetectWanInterface(wan, *info.OsInfo.NetInterfaces);
  return wan;
}

void WanConnectionBuilder::ProbeRedLynx(model::WanConnection& wan, std::stop_token stop) {
  // A filled model means another modem already answered; a model of only white space counts as
  // empty.
  if (!Blank(wan.ModemModel)) return;
  log::Debug("Requesting modem stats from Huawei modem via red-lynx service");
  auto report = red_lynx_.GetSignalReport(std::move(stop));
  if (!report.ok()) {
    log::Errorf("failed to get red-lynx modem stats. Err:{}", report.error().Message());
    return;
  }
  wan.ModemModel = fmt::format("{} ({})", report->Manufacturer, report->Model);
  wan.ModemVersion = report->Revision;
  wan.NetworkProvider = report->Operator;
  wan.IMEI = report->IMEI;
  wan.IMSI = report->IMSI;
  wan.Stats.Mode = report->Mode;
  wan.Stats.Rssi = static_cast<double>(report->Rssi);
  wan.Stats.Sinr = static_cast<double>(report->Sinr);
  wan.Stats.Rsrp = static_cast<double>(report->Rsrp);
  wan.Stats.Rsrq = report->Rsrq;
}

void WanConnectionBuilder::ProbeRoutix(model::WanConnection& wan, std::stop_token stop) {
  if (!Blank(wan.ModemModel)) return;
  log::Debug("Requesting modem stats from Mikrotik modem");
  // The router carries the link even when it does not answer.
  wan.ConnectionType = model::kConnectionLteOverEth;
  auto report = mikrotik_.GetSignalReport(std::move(stop));
  if (!report.ok()) {
    log::Errorf("failed to get mikrotik modem stats. Err:{}", report.error().Message());
    return;
  }
  wan.ModemModel = fmt::format("{} ({})", report->Manufacturer, report->Model);
  wan.ModemVersion = report->Revision;
  wan.NetworkProvider = report->Operator;
  wan.IMEI = report->IMEI;
  wan.IMSI = report->IMSI;
  // A bad uptime gives 0 with a log line; the three signal figures arrive as text and fall to 0
  // when not finite numbers.
  wan.Stats.SessionUptime = UptimeToSeconds(report->SessionUptime);
  wan.Stats.CID = report->CellID;
  wan.Stats.Rsrp = ParseFloatOrZero(report->Rsrp);
  wan.Stats.Rsrq = ParseFloatOrZero(report->Rsrq);
  wan.Stats.Sinr = ParseFloatOrZero(report->SINR);
}

}  // namespace vlbodvar::system
