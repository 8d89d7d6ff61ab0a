/*
 * Tests the Notification sender against a FakeBus. Each call publishes one event whose value is a
 * string map with nine fixed keys. The fixture serialises the recorded message to JSON and parses
 * it back, so the checks see what a receiver would read. Integer ids become decimal text, an id of
 * zero becomes empty text, optional props become the message properties, and a publish error is
 * wrapped with a fixed prefix.
 */
#include "framework/notification/notification.h"

#include <gtest/gtest.h>

#include "support/fake_bus.h"

namespace vlbodvar::framework::notification {
namespace {

using testing::FakeBus;

class NotificationTest : public ::testing::Test {
 protected:
  // The one message sent, as the notification app receives it from the wire.
  bus::ZentMessage OnTheWire() {
    // Each test sends exactly once, so any other count fails here before the first message is
    // read.
    const auto sent = bus_->SentMessages();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.at(0).topic, "pt:j1/mt:evt/rt:app/rn:calm_heron/ad:1");
    // Going through JSON and back, rather than reading the recorded object, checks that every
    // field survives the round trip.
    auto wire = sent.at(0).msg.SerializeToJson();
    auto read = bus::NewMessageFromBytes(*wire);
    EXPECT_FALSE(read.error) << read.error.Message();
    return *read.message;
  }

  std::shared_ptr<FakeBus> bus_ = std::make_shared<FakeBus>();
  // The sender gets the same fake bus, so everything it publishes is recorded in bus_.
  std::unique_ptr<Notification> notification_ = NewNotification(bus_);
};

TEST_F(NotificationTest, MessageIsACustomEventWithAllNineKeys) {
  ASSERT_FALSE(notification_->Message("hello"));
  const bus::ZentMessage m = OnTheWire();
  EXPECT_EQ(m.Type, "evt.notification.report");
  EXPECT_EQ(m.Service, "calm_heron");
  EXPECT_EQ(m.ValueType, "str_map");
  EXPECT_EQ(m.Source, "vlbodvar");
  EXPECT_FALSE(m.Properties.has_value()) << "no props: written as null";
  EXPECT_EQ(*m.GetStrMapValue(), (bus::StrMap{{"EventName", "custom"},
                                              {"MessageContent", "hello"},
                                              {"DeviceId", ""},
                                              {"DeviceName", ""},
                                              {"RoomId", ""},
                                              {"RoomName", ""},
                                              {"AreaId", ""},
                                              {"AreaName", ""},
                                              {"AreaType", ""}}));
}

TEST_F(NotificationTest, EventIdsAreDecimalTextAndZeroIsEmpty) {
  Event event;
  event.EventName = "update_planned";
  event.DeviceName = "lamp";
  // RoomID 12 becomes "12" and AreaID -3 keeps its sign as "-3", while DeviceID, left at zero,
  // becomes empty text rather than "0".
  event.RoomID = 12;
  event.AreaID = -3;
  event.AreaType = "indoor";
  ASSERT_FALSE(notification_->EventWithProps(event, bus::Props({{"when", "02:00"}})));
  const bus::ZentMessage m = OnTheWire();
  const bus::StrMap value = *m.GetStrMapValue();
  EXPECT_EQ(value.at("DeviceId"), "");
  EXPECT_EQ(value.at("RoomId"), "12");
  EXPECT_EQ(value.at("AreaId"), "-3");
  EXPECT_EQ(value.at("DeviceName"), "lamp");
  EXPECT_EQ(value.at("AreaType"), "indoor");
  // Filling only some fields neither adds nor removes keys: the map still has exactly nine.
  EXPECT_EQ(value.size(), 9u);
  ASSERT_TRUE(m.Properties.has_value());
  EXPECT_EQ(m.Properties->at("when"), "02:00");
}

TEST_F(NotificationTest, PublishFailureIsWrapped) {
  bus_->FailPublishes(common::Error("not connected"));
  // The bus error's text follows the wrapper's prefix after a colon.
  EXPECT_EQ(notification_->Event(Event{}).Message(),
            "notification: failed to send a notification event: not connected");
}

}  // namespace
}  // namespace vlbodvar::framework::notification
