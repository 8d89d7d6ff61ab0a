// The LTE modem service red-lynx: answers "cmd.red-lynx.get_signal" with an object report.

#include "modem_sim.h"

namespace {

vlbodvar::bus::ZentMessage Answer(const vlbodvar::common::Json& report,
                                  const vlbodvar::bus::ZentMessage& request) {
  // The report object becomes the event's value unchanged, and passing the request lets the event
  // be correlated to it. The type and service here are written out again rather than read from the
  // ModemSim, so they must be kept equal to its response_type and response_service.
  return vlbodvar::bus::NewObjectMessage("evt.red-lynx.signal_report", "red-lynx", report,
                                         std::nullopt, std::nullopt, &request);
}

}  // namespace

int main(int argc, char** argv) {
  // Fields follow ModemSim's order: name, command topic, request type, event topic, response
  // service, response type, answer builder and default report. A --report file replaces this whole
  // object, not single keys.
  const vlbodvar::sim::ModemSim sim{"red-lynx",
                                    "pt:j1/mt:cmd/rt:app/rn:red-lynx/ad:1",
                                    "cmd.red-lynx.get_signal",
                                    "pt:j1/mt:evt/rt:app/rn:red-lynx/ad:1",
                                    "red-lynx",
                                    "evt.red-lynx.signal_report",
                                    Answer,
                                    {{"mode", "LTE"},
                                     {"rsrp", -95},
                                     {"rsrq", -11.5},
                                     {"rssi", -67},
                                     {"sinr", 12},
                                     {"access-technology", "LTE"},
                                     {"current-operator", "Telia"},
                                     {"current-cellid", "01A2B3C"},
                                     {"imei", "861234050012345"},
                                     {"imsi", "240011234567890"},
                                     {"lac", "1F40"},
                                     {"manufacturer", "Huawei"},
                                     {"model", "ME909s-120"},
                                     {"revision", "11.617.00.00.00"}}};
  // The exit code of RunModemSim becomes the program's exit code.
  return vlbodvar::sim::RunModemSim(sim, argc, argv);
}
