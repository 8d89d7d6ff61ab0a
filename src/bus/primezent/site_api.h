#pragma once

// The site API of the home-automation core app (tolvan) over the bus: a "cmd.pd7.request" asks
// for one component of the site ("device", "room", "service", "area"); tolvan answers with an
// "evt.pd7.response" whose "param" maps the component's name to its data. Only the fields the
// program uses are read from the data.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/transport/sync_client.h"
#include "bus/zent_message.h"
#include "common/json.h"
#include "common/result.h"

namespace vlbodvar::bus::primezent {

inline constexpr const char* kRequestType = "cmd.pd7.request";
inline constexpr const char* kResponseType = "evt.pd7.response";
inline constexpr const char* kCoreService = "tolvan";
inline constexpr const char* kCoreCommandTopic = "pt:j1/mt:cmd/rt:app/rn:tolvan/ad:1";

inline constexpr const char* kDeviceComponent = "device";
inline constexpr const char* kRoomComponent = "room";
inline constexpr const char* kServiceComponent = "service";
inline constexpr const char* kAreaComponent = "area";

struct Device {
  int64_t id = 0;
  std::optional<std::string> client_name;  // "client" -> "name"
  std::optional<int64_t> room;
  std::string adapter;  // "zent" -> "adapter"
  std::string address;  // "zent" -> "address"
};

struct Room {
  int64_t id = 0;
  std::string alias;
  std::optional<std::string> type;
  std::optional<int64_t> area;
};

struct Area {
  int64_t id = 0;
  std::string name;
  std::string type;
  std::string h_number;  // "props" -> "hNumber"
  std::string trans_nr;  // "props" -> "transNr"
};

// The request for one component, sent by `source`, answered on the program's response topic.
ZentMessage NewComponentRequest(std::string_view component, const std::string& source);

// The value of an answer: fails with "wrong zent msg type" for another type, and when the value
// is not a JSON object.
common::Result<common::Json> AnswerValue(const ZentMessage& answer);

// The component's data in an answer's value ("param" -> name); null when it is not there.
const common::Json* ComponentData(const common::Json& answer_value, std::string_view component);

// The data decoded; nullopt when it does not have the listed form (a null list is empty).
std::optional<std::vector<Device>> DecodeDevices(const common::Json& data);
std::optional<std::vector<Room>> DecodeRooms(const common::Json& data);
std::optional<std::vector<Area>> DecodeAreas(const common::Json& data);
// The "fireAlarm" object of the "service" data; nullopt when there is none.
std::optional<common::Json> DecodeFireAlarm(const common::Json& data);

// Requests components of the site from tolvan, one at a time, through a request-response client.
class SiteApiClient {
 public:
  // `name` is the requests' source.
  SiteApiClient(std::string name, std::shared_ptr<transport::SyncClient> client);

  // The answer's value for one component, waiting up to `timeout` for it.
  common::Result<common::Json> GetComponent(std::string_view component,
                                            std::chrono::seconds timeout);

 private:
  const std::string name_;
  const std::shared_ptr<transport::SyncClient> client_;
};

}  // namespace vlbodvar::bus::primezent
