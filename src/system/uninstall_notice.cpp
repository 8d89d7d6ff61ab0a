#include "system/uninstall_notice.h"

#include <thread>

#include "bus/address.h"
#include "system/app_manager.h"

namespace vlbodvar::system {
namespace {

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

std::string AppBusName(const std::string& app) {
  if (app == "lumra") return "lmr";
  if (app == "quarnel") return "qnl";
  if (app == "bexmo") return "bxm";
  return app;
}

UninstallNotifier::UninstallNotifier(Publisher& publisher, Sleep sleep,
                                     std::chrono::milliseconds grace)
    : publisher_(publisher), sleep_(std::move(sleep)), grace_(grace) {}

UninstallNotifier::Sleep UninstallNotifier::DefaultSleep() {
  return [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

void UninstallNotifier::NotifyAndWait(const std::string& app) {
  const std::string bus_name = AppBusName(app);
  bus::ZentMessage notice =
      bus::NewMessage("cmd.app.uninstall", app, std::string(bus::kValueTypeString), std::string());
  publisher_.PublishToTopic(CommandTopic("app", bus_name), notice);
  publisher_.PublishToTopic(CommandTopic("ad", bus_name), notice);
  sleep_(grace_);
}

common::Error UninstallNotifier::Uninstall(AppManager& appman, const std::string& app) {
  if (!app.empty() && app.front() == '-') return ErrInvalidAppName();
  NotifyAndWait(app);
  return appman.UninstallApp(app, "");
}

}  // namespace vlbodvar::system
