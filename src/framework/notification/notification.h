#pragma once

// User-facing notifications: one event to the hub's notification app, which shows it to the
// users. Nothing is awaited from the app.

#include <cstdint>
#include <memory>
#include <string>

#include "bus/props.h"
#include "bus/transport/transport.h"
#include "common/error.h"

namespace vlbodvar::framework::notification {

inline constexpr const char* kNotificationTopic = "pt:j1/mt:evt/rt:app/rn:calm_heron/ad:1";
inline constexpr const char* kNotificationType = "evt.notification.report";
inline constexpr const char* kNotificationService = "calm_heron";

// A notification event; every field is optional (empty or zero).
struct Event {
  std::string EventName;
  std::string MessageContent;
  int64_t DeviceID = 0;
  std::string DeviceName;
  int64_t RoomID = 0;
  std::string RoomName;
  int64_t AreaID = 0;
  std::string AreaName;
  std::string AreaType;
};

class Notification {
 public:
  virtual ~Notification() = default;
  // EventWithProps without props.
  virtual common::Error Event(const notification::Event& event) = 0;
  // Publishes the event as a "str_map" of nine keys with `props` as the message's props.
  virtual common::Error EventWithProps(const notification::Event& event,
                                       const bus::Props& props) = 0;
  // A "custom" event carrying `text` as its content.
  virtual common::Error Message(const std::string& text) = 0;
};

std::unique_ptr<Notification> NewNotification(std::shared_ptr<bus::transport::Publisher> mqtt);

}  // namespace vlbodvar::framework::notification
