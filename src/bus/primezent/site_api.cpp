/*
 * Builds the site-API request for one component, checks the answer's type and shape, and turns
 * component data into Device, Room and Area records. GetComponent sends the request made by
 * NewComponentRequest through the sync client and passes the answer through AnswerValue. Callers
 * then pick one component with ComponentData and hand it to the matching Decode function. The list
 * decoders share DecodeList: a null list is empty, a null item becomes a default record, and any
 * other malformed item fails the whole list.
 */
#include "bus/primezent/site_api.h"

#include <limits>

#include "common/json_record.h"

namespace vlbodvar::bus::primezent {
namespace {

using common::Json;

// A key that is absent or null.
bool Missing(const Json* value) {
  return value == nullptr || value->is_null();
}

// An optional whole number: absent or null is none; false when the value is something else.
bool OptionalInt(const Json& object, std::string_view key, std::optional<int64_t>& field) {
  const Json* value = common::FindKey(object, key);
  if (Missing(value)) return true;
  // A non-negative whole number may be held as unsigned. One above the int64_t maximum, such as
  // 9223372036854775808, is refused rather than cast to a negative value.
  if (value->is_number_unsigned()) {
    if (value->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    field = static_cast<int64_t>(value->get<uint64_t>());
    return true;
  }
  // Fractions, strings and every other non-integer type fail.
  if (!value->is_number_integer()) return false;
  field = value->get<int64_t>();
  return true;
}

// An optional string: absent or null leaves `field` unset and succeeds; a value of any other type
// fails.
bool OptionalText(const Json& object, std::string_view key, std::optional<std::string>& field) {
  const Json* value = common::FindKey(object, key);
  if (Missing(value)) return true;
  if (!value->is_string()) return false;
  field = value->get<std::string>();
  return true;
}

// A list of records, each decoded by `decode`; a null list is empty.
template <typename Record, typename Decode>
std::optional<std::vector<Record>> DecodeList(const Json& data, Decode decode) {
  std::vector<Record> records;
  if (data.is_null()) return records;
  if (!data.is_array()) return std::nullopt;
  records.reserve(data.size());
  for (const Json& item : data) {
    Record record;
    // A null item keeps a default record: [null] gives one record with id 0 and empty texts.
    if (!item.is_null()) {
      // One bad item rejects the whole list, not just that item.
      if (!item.is_object() || !decode(item, record)) return std::nullopt;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

ZentMessage NewComponentRequest(std::string_view component, const std::string& source) {
  Json value = Json::object();
  value["cmd"] = "get";
  // The component is named only in "param": for "room" the value is
  // {"cmd":"get","component":null,"param":{"components":["room"]}}.
  value["component"] = nullptr;
  value["param"] = Json{{"components", Json::array({std::string(component)})}};
  ZentMessage request = NewObjectMessage(kRequestType, kCoreService, std::move(value));
  // GetComponent waits on this same topic, so the answer must come back on the program's own
  // response topic.
  request.ResponseToTopic = std::string(transport::kOwnResponseTopic);
  request.Source = source;
  return request;
}

common::Result<Json> AnswerValue(const ZentMessage& answer) {
  if (answer.Type != kResponseType) return common::Error("wrong zent msg type");
  auto value = answer.GetObjectValue();
  // A value that cannot be decoded passes its error on unchanged.
  if (!value.ok()) return value.error();
  if (!value->is_object()) {
    return common::Errorf("answer value is {}, not an object", common::JsonTypeName(*value));
  }
  return value;
}

const Json* ComponentData(const Json& answer_value, std::string_view component) {
  const Json* param = common::FindKey(answer_value, "param");
  if (param == nullptr || !param->is_object()) return nullptr;
  // The components are map keys: matched exactly.
  const auto found = param->find(std::string(component));
  // The pointer points into `answer_value` and is valid only while that value lives.
  return found == param->end() ? nullptr : &*found;
}

std::optional<std::vector<Device>> DecodeDevices(const Json& data) {
  return DecodeList<Device>(data, [](const Json& item, Device& device) {
    common::RecordReader reader(item, "device");
    reader.Int64("id", device.id);
    if (!OptionalInt(item, "room", device.room)) return false;
    // "client" may be absent or null. When present, it must be an object whose "name" is a string,
    // absent or null.
    if (const Json* client = common::FindKey(item, "client"); !Missing(client)) {
      if (!client->is_object() || !OptionalText(*client, "name", device.client_name)) return false;
    }
    reader.Record("zent", "zent", [&](common::RecordReader& zent) {
      zent.Text("adapter", device.adapter);
      zent.Text("address", device.address);
    });
    // The reader gathers the failures of the fields read through it. A set result from Finish
    // makes the item, and so the list, fail.
    return !reader.Finish();
  });
}

std::optional<std::vector<Room>> DecodeRooms(const Json& data) {
  return DecodeList<Room>(data, [](const Json& item, Room& room) {
    common::RecordReader reader(item, "room");
    reader.Int64("id", room.id);
    reader.Text("alias", room.alias);
    if (!OptionalText(item, "type", room.type)) return false;
    if (!OptionalInt(item, "area", room.area)) return false;
    return !reader.Finish();
  });
}

std::optional<std::vector<Area>> DecodeAreas(const Json& data) {
  return DecodeList<Area>(data, [](const Json& item, Area& area) {
    common::RecordReader reader(item, "area");
    reader.Int64("id", area.id);
    reader.Text("name", area.name);
    reader.Text("type", area.type);
    reader.Record("props", "props", [&](common::RecordReader& props) {
      props.Text("hNumber", area.h_number);
      props.Text("transNr", area.trans_nr);
    });
    return !reader.Finish();
  });
}

std::optional<Json> DecodeFireAlarm(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  const Json* fire_alarm = common::FindKey(data, "fireAlarm");
  // Absent, null or non-object "fireAlarm" all give nullopt; otherwise the object is returned as a
  // copy.
  if (fire_alarm == nullptr || !fire_alarm->is_object()) return std::nullopt;
  return *fire_alarm;
}

SiteApiClient::SiteApiClient(std::string name, std::shared_ptr<transport::SyncClient> client)
    : name_(std::move(name)), client_(std::move(client)) {}

common::Result<Json> SiteApiClient::GetComponent(std::string_view component,
                                                 std::chrono::seconds timeout) {
  const ZentMessage request = NewComponentRequest(component, name_);
  // The request goes to tolvan's command topic, and the answer is awaited on the request's
  // response topic for at most `timeout`, truncated to whole seconds as an int.
  auto answer = client_->SendReqRespZent(kCoreCommandTopic, request.ResponseToTopic, request,
                                         static_cast<int>(timeout.count()), true);
  if (!answer.ok()) return answer.error();
  return AnswerValue(*answer);
}

}  // namespace vlbodvar::bus::primezent
