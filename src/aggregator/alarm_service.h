#pragma once

// The alarm-service summary: what an alarm-receiving service needs to know about the home, in
// one answer, gathered from the home-automation core app (tolvan): its fire-alarm settings, a
// short list of its devices, its rooms and its areas. Whatever does not arrive is left empty.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "bus/transport/transport.h"
#include "common/clock.h"
#include "common/json.h"

namespace vlbodvar::aggregator {

inline constexpr const char* kAlarmServiceCommand = "cmd.tolv.get_alarm_service";
inline constexpr const char* kAlarmServiceReport = "evt.tolv.alarm_service_report";
// How long each of the four requests waits for its answer.
inline constexpr std::chrono::seconds kComponentTimeout{5};

// The values of tolvan's answers, one per component; none where the request failed.
struct SiteAnswers {
  std::optional<common::Json> device;
  std::optional<common::Json> room;
  std::optional<common::Json> service;
  std::optional<common::Json> area;
};

// The summary's value: "alarm_service" ({"fireAlarm": object or null}), "devices", "rooms" and
// "areas" (each a list, or null when there is none).
common::Json BuildAlarmService(const SiteAnswers& answers);

// Asks tolvan for "device", "room", "service" and "area", one after another over `transport`,
// each waiting up to kComponentTimeout on `clock` for its answer on the program's response topic
// (which stays subscribed). A failed request is logged and its component left empty. A stop
// request ends the remaining waits at once.
common::Json GatherAlarmService(std::shared_ptr<bus::transport::Transport> transport,
                                common::ClockPtr clock, std::stop_token stop = {});

}  // namespace vlbodvar::aggregator
