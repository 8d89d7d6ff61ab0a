// The core app's site API: the request's shape and how its answers are read.

#include "bus/primezent/site_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"

namespace vlbodvar::bus::primezent {
namespace {

using common::Json;

// A failed parse records the text as a test failure and returns null, so a bad fixture doesn't
// throw.
Json Parse(const std::string& text) {
  auto parsed = common::ParseJson(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : Json();
}

TEST(SiteApiTest, RequestAsksForOneComponentAndNamesTheProgramsResponseTopic) {
  // The response topic is built from the source name as that app's rsp topic at ad:1, and the
  // service is always tolvan.
  const ZentMessage request = NewComponentRequest("room", "vlbodvar");
  EXPECT_EQ(request.Type, "cmd.pd7.request");
  EXPECT_EQ(request.Service, "tolvan");
  EXPECT_EQ(request.ValueType, "object");
  EXPECT_EQ(request.ResponseToTopic, "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:1");
  EXPECT_EQ(request.Source, "vlbodvar");
  auto bytes = request.SerializeToJson();
  ASSERT_TRUE(bytes.ok());
  const Json wire = Parse(*bytes);
  // The wire value asks with cmd get and a null component, listing the single requested name in
  // param.components.
  EXPECT_EQ(common::WriteJson(wire["val"]),
            R"({"cmd":"get","component":null,"param":{"components":["room"]}})");
}

TEST(SiteApiTest, AnswerMustBeAPd7ResponseWithAnObjectValue) {
  const ZentMessage request = NewComponentRequest("device", "vlbodvar");
  // The answer is assembled as raw wire bytes, with corid set to the request's UID. An unreadable
  // text records a failure and gives a default message.
  auto answer = [&](const std::string& type, const std::string& value_type,
                    const std::string& val) {
    auto read =
        NewMessageFromBytes(R"({"type":")" + type + R"(","serv":"tolvan","val_t":")" + value_type +
                            R"(","val":)" + val + R"(,"corid":")" + request.UID + R"("})");
    EXPECT_TRUE(read.message.has_value());
    return read.message.value_or(ZentMessage{});
  };
  auto ok = AnswerValue(answer("evt.pd7.response", "object", R"({"param":{"device":[]}})"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->is_object());

  // Any type other than evt.pd7.response is rejected with this message, even when its value is an
  // object.
  auto wrong = AnswerValue(answer("evt.error.report", "object", R"({"param":{}})"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "wrong zent msg type");

  // Arrays, strings, null and numbers are all rejected, so only an object value passes.
  for (const std::string val : {"[1,2]", "\"text\"", "null", "7"}) {
    EXPECT_FALSE(AnswerValue(answer("evt.pd7.response", "object", val)).ok()) << val;
  }
}

TEST(SiteApiTest, ComponentDataIsFoundUnderParamByItsExactName) {
  // "PARAM" still finds the device, so the param key is matched without regard to case. "Room"
  // doesn't match "room", so component names must match exactly.
  const Json value = Parse(R"({"PARAM":{"device":[1],"Room":[2]},"success":true})");
  ASSERT_NE(ComponentData(value, "device"), nullptr);
  EXPECT_EQ(*ComponentData(value, "device"), Json::array({1}));
  EXPECT_EQ(ComponentData(value, "room"), nullptr);
  // A param that is not an object, or no param at all, gives nullptr rather than an error.
  EXPECT_EQ(ComponentData(Parse(R"({"param":[1]})"), "device"), nullptr);
  EXPECT_EQ(ComponentData(Parse(R"({"cmd":"get"})"), "device"), nullptr);
}

TEST(SiteApiTest, DevicesKeepTheListedFieldsOrFailWhole) {
  // Unknown fields such as model are ignored, and "ID" is still read as the id. A null name or
  // room leaves the optional empty. A zent without an address gives "", and a null entry decodes
  // to a device with id 0.
  auto devices = DecodeDevices(Parse(R"([
      {"id": 7, "client": {"name": "Smoke hall"}, "room": 3,
       "zent": {"adapter": "quarnel", "address": "12"}, "model": "x"},
      {"ID": 8, "client": {"name": null}, "room": null, "zent": {"adapter": "bxm"}},
      {"id": 9},
      null])"));
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 4u);
  EXPECT_EQ((*devices)[0].id, 7);
  EXPECT_EQ((*devices)[0].client_name, "Smoke hall");
  EXPECT_EQ((*devices)[0].room, 3);
  EXPECT_EQ((*devices)[0].adapter, "quarnel");
  EXPECT_EQ((*devices)[0].address, "12");
  EXPECT_EQ((*devices)[1].id, 8);
  EXPECT_FALSE((*devices)[1].client_name.has_value());
  EXPECT_FALSE((*devices)[1].room.has_value());
  EXPECT_EQ((*devices)[1].address, "");
  EXPECT_FALSE((*devices)[2].client_name.has_value());
  EXPECT_EQ((*devices)[3].id, 0);

  // A null input is an empty list, not a failure.
  EXPECT_TRUE(DecodeDevices(Json(nullptr)).value().empty());
  // One bad field fails the whole list: a non-list input, a string, fractional or out-of-range id,
  // wrongly typed room, client, name, zent or address, or a non-object element other than null.
  for (const std::string bad :
       {R"({"id": 1})", R"("devices")", R"([{"id": "7"}])", R"([{"id": 1.5}])",
        R"([{"id": 1, "room": "3"}])", R"([{"id": 1, "client": "x"}])",
        R"([{"id": 1, "client": {"name": 5}}])", R"([{"id": 1, "zent": []}])",
        R"([{"id": 1, "zent": {"address": 12}}])", R"([{"id": 1}, 5])",
        R"([{"id": 18446744073709551615}])"}) {
    EXPECT_FALSE(DecodeDevices(Parse(bad)).has_value()) << bad;
  }
}

TEST(SiteApiTest, RoomsAndAreasKeepTheListedFieldsOrFailWhole) {
  // The extra client field is ignored, and a null type or missing area leaves the optional empty.
  auto rooms = DecodeRooms(
      Parse(R"([{"id": 1, "alias": "Kitchen", "type": "kitchen", "area": 2, "client": {}},
                {"id": 2, "alias": "Hall", "type": null}])"));
  ASSERT_TRUE(rooms.has_value());
  ASSERT_EQ(rooms->size(), 2u);
  EXPECT_EQ((*rooms)[0].alias, "Kitchen");
  EXPECT_EQ((*rooms)[0].type, "kitchen");
  EXPECT_EQ((*rooms)[0].area, 2);
  EXPECT_FALSE((*rooms)[1].type.has_value());
  EXPECT_FALSE((*rooms)[1].area.has_value());
  for (const std::string bad : {R"([{"id": 1, "alias": 5}])", R"([{"id": 1, "type": 5}])",
                                R"([{"id": 1, "area": "2"}])", R"({})"}) {
    EXPECT_FALSE(DecodeRooms(Parse(bad)).has_value()) << bad;
  }

  // From props only hNumber and transNr are kept; the x entry is dropped.
  auto areas = DecodeAreas(Parse(
      R"([{"id": 4, "name": "Home", "type": "home", "props": {"hNumber": "H1", "transNr": "T9", "x": 1}}])"));
  ASSERT_TRUE(areas.has_value());
  ASSERT_EQ(areas->size(), 1u);
  EXPECT_EQ((*areas)[0].id, 4);
  EXPECT_EQ((*areas)[0].name, "Home");
  EXPECT_EQ((*areas)[0].type, "home");
  EXPECT_EQ((*areas)[0].h_number, "H1");
  EXPECT_EQ((*areas)[0].trans_nr, "T9");
  for (const std::string bad :
       {R"([{"id": 1, "props": {"hNumber": 5}}])", R"([{"id": 1, "props": "p"}])"}) {
    EXPECT_FALSE(DecodeAreas(Parse(bad)).has_value()) << bad;
  }
}

TEST(SiteApiTest, FireAlarmIsTheServiceDatasObject) {
  // The result is the fireAlarm object itself. A null, non-object or missing fireAlarm, or service
  // data that isn't an object, gives no value.
  EXPECT_EQ(DecodeFireAlarm(Parse(R"({"fireAlarm": {"enabled": true}, "other": 1})")),
            Parse(R"({"enabled": true})"));
  EXPECT_FALSE(DecodeFireAlarm(Parse(R"({"fireAlarm": null})")).has_value());
  EXPECT_FALSE(DecodeFireAlarm(Parse(R"({"fireAlarm": 5})")).has_value());
  EXPECT_FALSE(DecodeFireAlarm(Parse(R"({"burglar": {}})")).has_value());
  EXPECT_FALSE(DecodeFireAlarm(Parse(R"([{"fireAlarm": {}}])")).has_value());
}

}  // namespace
}  // namespace vlbodvar::bus::primezent
