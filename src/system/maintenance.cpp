// Checkups, fixups, the archive switch and the active radio adapters.
#include <chrono>

#include "log/logger.h"
#include "system/app_manager.h"
#include "system/tcp_probe.h"

namespace vlbodvar::system {
namespace {

constexpr std::chrono::seconds kCheckupConnectTimeout{3};

struct Fixup {
  const char* name;
  // The script and the sudo options before it.
  std::vector<std::string> arguments;
  const char* script;
  // Runs dpkg itself, so it takes its turn with the other package tools.
  bool runs_dpkg;
};

const std::vector<Fixup>& Fixups() {
  static const std::vector<Fixup> fixups = {
      {"influxdb", {"vl-fixup-influxdb"}, "vl-fixup-influxdb", false},
      {"dpkg-configure", {"-n", "vl-fixup-dpkg-configure"}, "vl-fixup-dpkg-configure", true},
  };
  return fixups;
}

const common::PackageName& Bexmo() {
  static const common::PackageName name = common::PackageName::Parse("bexmo").value();
  return name;
}

}  // namespace

std::string AppManager::RunCheckup(const std::string& name) {
  if (name != "influxdb") return kRoutineNotSupported;
  if (common::Error err = ProbeTcp(influxdb_host_, influxdb_port_, kCheckupConnectTimeout)) {
    log::Error("connection to influxdb failed.", {{"error", err}});
    return kRoutineFailed;
  }
  return kRoutineSuccess;
}

std::string AppManager::RunFixup(const std::string& name) {
  for (const Fixup& fixup : Fixups()) {
    if (name != fixup.name) continue;
    command::Output result = fixup.runs_dpkg ? tools_.Run("sudo", fixup.arguments)
                                             : executor_.Run("sudo", fixup.arguments);
    if (result.error) {
      log::Error(std::string(fixup.script) + " failed with error.", {{"error", result.error}});
      return kRoutineFailed;
    }
    log::Debug(std::string(fixup.script) + " output: " + result.output);
    return kRoutineSuccess;
  }
  return kRoutineNotSupported;
}

common::Error AppManager::SwitchArchive(const std::string& archive) {
  // The name goes to the script as its one argument; one that begins with "-" would be read as
  // an option of the script instead.
  // A NUL byte cannot be passed at all.
  if ((!archive.empty() && archive.front() == '-') || archive.find('\0') != std::string::npos) {
    common::Error err("invalid archive name " + common::QuoteName(archive));
    log::Error("vl-switch-archive failed with error.", {{"error", err}});
    return err;
  }
  command::Output result = executor_.Run("sudo", {"vl-switch-archive", archive});
  if (result.error) {
    log::Error("vl-switch-archive failed with error.", {{"error", result.error}});
    return result.error;
  }
  log::Debug("vl-switch-archive output: " + result.output);
  return {};
}

std::vector<std::string> AppManager::GetActiveAdapters(const HardwareProbe& radios) {
  std::vector<std::string> adapters;
  const bool zigbee = radios.HasRadio("Zigbee");
  // The EnOcean node is looked for only on a hub with a Zigbee radio.
  if (!zigbee || radios.HasRadio("EnOcean")) adapters.emplace_back("olvent");
  if (zigbee && IsAppActive(Bexmo())) adapters.emplace_back("bexmo");
  adapters.emplace_back("quarnel");
  return adapters;
}

}  // namespace vlbodvar::system
