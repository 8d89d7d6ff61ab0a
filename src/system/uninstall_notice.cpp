/*
 * Uninstalls an app after warning it. The notice goes out on two command topics built from the
 * app's bus name, and the clock then waits the grace period. Only when that wait runs to its end
 * is the package removed through the app manager.
 */
#include "system/uninstall_notice.h"

#include "bus/address.h"
#include "system/app_manager.h"

namespace vlbodvar::system {
namespace {

// Every command topic has payload type "j1", message type "cmd" and resource address "1"; only the
// resource type and name vary.
std::string CommandTopic(const std::string& resource_type, const std::string& bus_name) {
  bus::Address address;
  address.PayloadType = "j1";
  address.MsgType = "cmd";
  address.ResourceType = resource_type;
  address.ResourceName = bus_name;
  address.ResourceAddress = "1";
  return address.Serialize();
}

}  // namespace

// Three package names map to short bus names; any other name is its own bus name.
std::string AppBusName(const std::string& app) {
  if (app == "lumra") return "lmr";
  if (app == "quarnel") return "qnl";
  if (app == "bexmo") return "bxm";
  return app;
}

const common::Error& ErrUninstallCancelled() {
  static const common::Error error("uninstall cancelled: the program is stopping");
  return error;
}

UninstallNotifier::UninstallNotifier(bus::transport::Publisher& publisher, common::ClockPtr clock,
                                     std::chrono::milliseconds grace)
    : publisher_(publisher), clock_(common::OrSystemClock(std::move(clock))), grace_(grace) {}

bool UninstallNotifier::NotifyAndWait(const common::PackageName& app, std::stop_token stop) {
  const std::string bus_name = AppBusName(app);
  bus::ZentMessage notice = bus::NewMessage("cmd.app.uninstall", app.str(),
                                            std::string(bus::kValueTypeString), std::string());
  publisher_.PublishToTopic(CommandTopic("app", bus_name), notice);
  publisher_.PublishToTopic(CommandTopic("ad", bus_name), notice);
  return clock_->SleepFor(grace_, std::move(stop));
}

common::Error UninstallNotifier::Uninstall(AppManager& appman, const common::PackageName& app,
                                           std::stop_token stop) {
  if (!NotifyAndWait(app, std::move(stop))) return ErrUninstallCancelled();
  return appman.UninstallApp(app, "");
}

}  // namespace vlbodvar::system
