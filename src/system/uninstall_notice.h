#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "bus/transport/transport.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/package_name.h"

namespace vlbodvar::system {

class AppManager;

// The name under which an app listens on the bus: most apps use their package name.
std::string AppBusName(const std::string& app);

// The end of an uninstall whose grace period was cut short because the program is stopping.
const common::Error& ErrUninstallCancelled();

// Uninstalls an app the polite way: tells it first with "cmd.app.uninstall" on its app and
// adapter command topics, gives it time to tidy up, then removes its package.
class UninstallNotifier {
 public:
  UninstallNotifier(bus::transport::Publisher& publisher, common::ClockPtr clock,
                    std::chrono::milliseconds grace = std::chrono::seconds(5));

  // Publishes the two notices (publish failures are ignored) and waits the grace period on the
  // clock. False when `stop` cut the wait short.
  bool NotifyAndWait(const common::PackageName& app, std::stop_token stop = {});
  // NotifyAndWait, then AppManager::UninstallApp(app, ""); nothing is removed when the wait was
  // cut short (ErrUninstallCancelled()).
  common::Error Uninstall(AppManager& appman, const common::PackageName& app,
                          std::stop_token stop = {});

 private:
  bus::transport::Publisher& publisher_;
  const common::ClockPtr clock_;
  const std::chrono::milliseconds grace_;
};

}  // namespace vlbodvar::system
