// The MikroTik router adapter routix (bus name mikrotik): answers "cmd.lte.get_report" with a
// "str_map" LTE report.

#include "modem_sim.h"

namespace {

vlbodvar::bus::ZentMessage Answer(const vlbodvar::common::Json& report,
                                  const vlbodvar::bus::ZentMessage& request) {
  vlbodvar::bus::StrMap values;
  for (const auto& [key, value] : report.items()) {
    // Strings are copied without quotes, and every other JSON value is stored as its dumped text.
    // For example, the number -95 becomes "-95", and an object becomes its JSON text. The report
    // is always an object here, because RunModemSim accepts only objects from --report.
    values[key] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  // As in the other modem apps, the type and service are repeated here and must match
  // response_type and response_service below. The request pointer correlates the event to the
  // request.
  return vlbodvar::bus::NewStrMapMessage("evt.lte.lte_report", "mikrotik", std::move(values),
                                         std::nullopt, std::nullopt, &request);
}

}  // namespace

int main(int argc, char** argv) {
  // The bus name mikrotik serves as the client id prefix, the log name and the default source.
  // Every default value is already a string, so the dump branch in Answer runs only for a --report
  // file.
  const vlbodvar::sim::ModemSim sim{"mikrotik",
                                    "pt:j1/mt:cmd/rt:app/rn:mikrotik/ad:1",
                                    "cmd.lte.get_report",
                                    "pt:j1/mt:evt/rt:app/rn:mikrotik/ad:1",
                                    "mikrotik",
                                    "evt.lte.lte_report",
                                    Answer,
                                    {{"access-technology", "Evolved 3G (LTE)"},
                                     {"current-operator", "Tele2"},
                                     {"current-cellid", "77"},
                                     {"earfcn", "1300"},
                                     {"enb-id", "12345"},
                                     {"imei", "359999000000001"},
                                     {"imsi", "240070000000001"},
                                     {"lac", "4100"},
                                     {"manufacturer", "MikroTik"},
                                     {"model", "R11e-LTE6"},
                                     {"phy-cellid", "301"},
                                     {"revision", "MikroTik_CP_2.160.000"},
                                     {"roaming", "no"},
                                     {"rsrp", "-95"},
                                     {"rsrq", "-10"},
                                     {"sector-id", "3"},
                                     {"session-uptime", "1d2h3m4s"},
                                     {"sinr", "n/a"},
                                     {"uicc", "89460700000000000001"}}};
  // Exit code 2 means bad options, 1 means a bus failure, and 0 means a normal stop.
  return vlbodvar::sim::RunModemSim(sim, argc, argv);
}
