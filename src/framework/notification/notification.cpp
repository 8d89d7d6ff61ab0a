/*
 * Turns notification events into one string-map message and publishes it on the notification
 * topic, with the notification type and service constants. Event, EventWithProps and Message all
 * lead into Send, and the only difference between them is the props they pass. A publish failure
 * comes back wrapped; nothing else is awaited.
 */
#include "framework/notification/notification.h"

#include <optional>
#include <string>

#include "bus/zent_message.h"

namespace vlbodvar::framework::notification {
namespace {

// Zero means "no id" and is sent as the empty text.
std::string IdToString(int64_t id) {
  return id == 0 ? std::string() : std::to_string(id);
}

// Always yields the same nine keys; absent fields go out as empty text rather than being left out.
bus::StrMap EventMap(const notification::Event& event) {
  return {
      {"EventName", event.EventName},
      {"MessageContent", event.MessageContent},
      {"DeviceId", IdToString(event.DeviceID)},
      {"DeviceName", event.DeviceName},
      {"RoomId", IdToString(event.RoomID)},
      {"RoomName", event.RoomName},
      {"AreaId", IdToString(event.AreaID)},
      {"AreaName", event.AreaName},
      {"AreaType", event.AreaType},
  };
}

class NotificationSender final : public Notification {
 public:
  explicit NotificationSender(std::shared_ptr<bus::transport::Publisher> mqtt)
      : mqtt_(std::move(mqtt)) {}

  common::Error Event(const notification::Event& event) override {
    return Send(event, std::nullopt);
  }

  common::Error EventWithProps(const notification::Event& event, const bus::Props& props) override {
    return Send(event, props);
  }

  common::Error Message(const std::string& text) override {
    // Only the name and content are set, so the seven other keys go out empty, the three ids
    // included.
    notification::Event event;
    event.EventName = "custom";
    event.MessageContent = text;
    return Send(event, std::nullopt);
  }

 private:
  common::Error Send(const notification::Event& event, std::optional<bus::Props> props) {
    bus::ZentMessage message = bus::NewStrMapMessage(kNotificationType, kNotificationService,
                                                     EventMap(event), std::move(props));
    // The publisher's error is kept inside the wrapped one, with this message added in front.
    if (common::Error e = mqtt_->PublishToTopic(kNotificationTopic, message)) {
      return common::Wrapf(e, "notification: failed to send a notification event");
    }
    return {};
  }

  std::shared_ptr<bus::transport::Publisher> mqtt_;
};

}  // namespace

std::unique_ptr<Notification> NewNotification(std::shared_ptr<bus::transport::Publisher> mqtt) {
  return std::make_unique<NotificationSender>(std::move(mqtt));
}

}  // namespace vlbodvar::framework::notification
