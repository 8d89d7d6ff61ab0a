#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "bus/zent_message.h"
#include "common/error.h"

namespace vlbodvar::system {

class AppManager;

// Sends an envelope to a topic; the MQTT transport is adapted to it.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual common::Error PublishToTopic(const std::string& topic,
                                       const bus::ZentMessage& message) = 0;
};

// The name under which an app listens on the bus: most apps use their package name.
std::string AppBusName(const std::string& app);

// Uninstalls an app the polite way: tells it first with "cmd.app.uninstall" on its app and
// adapter command topics, gives it time to tidy up, then removes its package.
class UninstallNotifier {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // `sleep` waits the grace period; tests pass one that returns at once.
  explicit UninstallNotifier(Publisher& publisher, Sleep sleep = DefaultSleep(),
                             std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Publishes the two notices (publish failures are ignored) and waits the grace period.
  void NotifyAndWait(const std::string& app);
  // NotifyAndWait, then AppManager::UninstallApp(app, ""). A name that the manager refuses
  // anyway (one beginning with "-") is refused before anything is sent.
  common::Error Uninstall(AppManager& appman, const std::string& app);

  static Sleep DefaultSleep();

 private:
  Publisher& publisher_;
  Sleep sleep_;
  std::chrono::milliseconds grace_;
};

}  // namespace vlbodvar::system
