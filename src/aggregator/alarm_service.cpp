/*
 * Builds the alarm-service summary from four site components. GatherAlarmService wraps the
 * transport in a request-response client and asks the site API for device, room, service and area
 * one after another. It does this through a lambda that logs a failure and yields nullopt, then
 * hands the four results to BuildAlarmService. That function pulls each component's data out of
 * its answer, decodes it and reshapes it into short records; a component that is missing,
 * undecodable or empty ends up as JSON null.
 */
#include "aggregator/alarm_service.h"

#include <string>

#include "bus/primezent/site_api.h"
#include "bus/transport/sync_client.h"
#include "log/logger.h"

namespace vlbodvar::aggregator {
namespace {

using bus::primezent::ComponentData;
using common::Json;

constexpr const char* kClientName = "vlbodvar";
// The request-response client's sizes.
constexpr int kTransactionPoolSize = 20;
constexpr int kInboundBufferSize = 10;

// The data of one component, or null when its answer is missing or does not carry it.
const Json& Data(const std::optional<Json>& answer, const char* component) {
  // A function-local static, so the reference returned for a missing answer stays valid after the
  // call.
  static const Json kNull;
  if (!answer) return kNull;
  const Json* data = ComponentData(*answer, component);
  return data != nullptr ? *data : kNull;
}

// Tolvan's adapter names as the alarm service knows them.
std::string ShortAdapter(const std::string& adapter) {
  std::string out;
  // Replaces every "quarnel" with "qnl"; 7 is the length of "quarnel". For "zw-quarnel-1":
  // found=3, out becomes "zw-qnl", at=10, the next find gives npos and substr(10, npos - 10)
  // appends "-1". Text without the word is copied whole.
  for (size_t at = 0;;) {
    const size_t found = adapter.find("quarnel", at);
    out += adapter.substr(at, found - at);
    if (found == std::string::npos) return out;
    out += "qnl";
    at = found + 7;
  }
}

template <typename T>
Json OrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json Devices(const Json& data) {
  auto devices = bus::primezent::DecodeDevices(data);
  // An undecodable or empty list gives null rather than an empty array.
  if (!devices || devices->empty()) return nullptr;
  Json list = Json::array();
  for (const auto& device : *devices) {
    Json record = Json::object();
    record["id"] = device.id;
    record["name"] = OrNull(device.client_name);
    record["room_id"] = OrNull(device.room);
    record["ad"] = ShortAdapter(device.adapter);
    // Addresses get a "_0" suffix, so "12" becomes "12_0".
    record["addr"] = device.address + "_0";
    list.push_back(std::move(record));
  }
  return list;
}

Json Rooms(const Json& data) {
  auto rooms = bus::primezent::DecodeRooms(data);
  if (!rooms || rooms->empty()) return nullptr;
  Json list = Json::array();
  for (const auto& room : *rooms) {
    Json record = Json::object();
    record["id"] = room.id;
    record["name"] = room.alias;
    record["type"] = OrNull(room.type);
    record["area_id"] = OrNull(room.area);
    list.push_back(std::move(record));
  }
  return list;
}

Json Areas(const Json& data) {
  auto areas = bus::primezent::DecodeAreas(data);
  if (!areas || areas->empty()) return nullptr;
  Json list = Json::array();
  for (const auto& area : *areas) {
    Json record = Json::object();
    record["id"] = area.id;
    record["name"] = area.name;
    record["type"] = area.type;
    Json props = Json::object();
    props["hNumber"] = area.h_number;
    props["transNr"] = area.trans_nr;
    record["props"] = std::move(props);
    list.push_back(std::move(record));
  }
  return list;
}

}  // namespace

Json BuildAlarmService(const SiteAnswers& answers) {
  Json alarm_service = Json::object();
  alarm_service["fireAlarm"] = OrNull(
      bus::primezent::DecodeFireAlarm(Data(answers.service, bus::primezent::kServiceComponent)));
  Json value = Json::object();
  value["alarm_service"] = std::move(alarm_service);
  value["devices"] = Devices(Data(answers.device, bus::primezent::kDeviceComponent));
  value["rooms"] = Rooms(Data(answers.room, bus::primezent::kRoomComponent));
  value["areas"] = Areas(Data(answers.area, bus::primezent::kAreaComponent));
  return value;
}

Json GatherAlarmService(std::shared_ptr<bus::transport::Transport> transport,
                        common::ClockPtr clock, std::stop_token stop) {
  auto client = bus::transport::NewSyncClientV2(std::move(transport), kTransactionPoolSize,
                                                kInboundBufferSize, std::move(clock));
  // Declared after client, so it is destroyed first and the lambda never sees a destroyed client;
  // if stop was already requested, the callback runs here at once.
  std::stop_callback on_stop(stop, [&client] { client->Abort(); });
  bus::primezent::SiteApiClient site(kClientName, client);

  auto fetch = [&](const char* component, const char* failure_log) -> std::optional<Json> {
    auto answer = site.GetComponent(component, kComponentTimeout);
    if (!answer.ok()) {
      log::Error(failure_log, {{"error", answer.error()}});
      return std::nullopt;
    }
    return std::move(answer).value();
  };
  SiteAnswers answers;
  // The four requests run in order, so with no answers at all the call takes up to four times
  // kComponentTimeout unless stopped.
  answers.device = fetch(bus::primezent::kDeviceComponent,
                         "cmd.tolv.get_alarm_service can't fetch device component");
  answers.room = fetch(bus::primezent::kRoomComponent,
                       "cmd.tolv.get_alarm_service can't fetch room component");
  answers.service = fetch(bus::primezent::kServiceComponent,
                          "cmd.tolv.get_alarm_service can't fetch services component");
  answers.area = fetch(bus::primezent::kAreaComponent,
                       "cmd.tolv.get_alarm_service can't fetch areas component");
  return BuildAlarmService(answers);
}

}  // namespace vlbodvar::aggregator
