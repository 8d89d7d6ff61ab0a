#include "programs.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace vlbodvar::testing {
namespace {

// The daemon's daily update and notify checks run at start and, inside their windows, ask the
// (absent) cloud for a manifest; a stop then waits for that request. The daemons of these tests
// run in a time zone whose local time is now in the evening, outside every window and try time,
// so the tests behave the same whatever the hour they run at.
const bool kEveningTimeZone = [] {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  int hours_behind = (utc.tm_hour - 21 + 24) % 24;
  if (hours_behind > 12) hours_behind -= 24;
  // POSIX: "VLB5" is five hours behind UTC, "VLB-3" three hours ahead.
  setenv("TZ", ("VLB" + std::to_string(hours_behind)).c_str(), 1);
  tzset();
  return true;
}();

}  // namespace

std::string DaemonProgram() {
  return VLB_DAEMON;
}
std::string RegistrySimProgram() {
  return VLB_REGISTRY_SIM;
}
std::string CtlProgram() {
  return VLB_CTL;
}
std::string SkyRelaySimProgram() {
  return VLB_SKYRELAY_SIM;
}

}  // namespace vlbodvar::testing
