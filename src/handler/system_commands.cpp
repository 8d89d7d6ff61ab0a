// The commands answered from the hub's own state or handed to a component: app control, ping,
// the lock test, the system and activity reports, the local API, reboot and shutdown.
#include "handler/local_api_control.h"
#include "handler/zent_cmd_handler.h"
#include "log/logger.h"
#include "system/power_control.h"
#include "system/system_report.h"

namespace vlbodvar::handler {

using bus::ZentMessage;

Outcome ZentCmdHandler::AppControl(const Request& r) {
  const ZentMessage& request = r.payload;
  auto value = request.GetStrMapValue();
  if (!value) {
    log::Error("cmd.app.ctrl - wrong payload type , expected StrMap");
    return {std::nullopt, value.error()};
  }
  const auto op_entry = value->find("op");
  const std::string op = op_entry == value->end() ? "" : op_entry->second;

  const auto app_entry = value->find("app");
  if (app_entry == value->end()) {
    log::Error("cmd.app.ctrl - missing app element");
    return {std::nullopt, common::Error("missing app element")};
  }
  const std::string& app = app_entry->second;

  common::Error failure;
  std::string status;
  auto name = common::PackageName::Parse(app);
  if (!name.ok()) {
    // Refused before any program runs; no unit can have such a name.
    failure = name.error();
    status = system::kAppStateNotFound;
    log::Warn("cmd.app.ctrl - " + failure.Message());
  } else {
    bool known = true;
    std::stop_token stop = stop_.get_token();
    if (op == "start") {
      failure = c_.appman->StartApp(*name);
    } else if (op == "stop") {
      failure = c_.appman->StopApp(*name);
    } else if (op == "restart") {
      failure = c_.appman->RestartApp(*name);
    } else if (op == "enable") {
      failure = c_.appman->EnableApp(*name);
    } else if (op == "disable") {
      failure = c_.appman->DisableApp(*name);
    } else if (op == "status") {
    } else if (op == "install" || op == "update") {
      failure = c_.updater ? c_.updater->UpdatePackage(*name, request)
                           : common::Error("updater is not available");
    } else if (op == "uninstall") {
      failure = notifier_->Uninstall(*c_.appman, *name, stop);
    } else {
      known = false;
      log::Info("Unknown operation: " + op);
    }
    if (known) status = c_.appman->GetAppState(*name);
  }
  // The change is over: free the lock before answering, so that a requester that sends its
  // next change as soon as it has the answer is not refused by this one.
  r.lock.Release();

  ZentMessage response = bus::NewStrMapMessage("evt.app.ctrl_report", kServiceName,
                                               bus::StrMap{{"app", app},
                                                           {"app_status", status},
                                                           {"op", op},
                                                           {"op_status", failure ? "error" : "ok"},
                                                           {"op_error", failure.Message()}},
                                               std::nullopt, std::nullopt, &request);
  if (!r.is_batch) ReplyWithFallback(request, response);
  if (app == kServiceName) PublishRunning();
  log::Debug("Operation completed with status :" + failure.Message());
  return {response, {}};
}

Outcome ZentCmdHandler::Ping(const Request& r) {
  ZentMessage response = bus::NewNullMessage("evt.ping.response", kServiceName, std::nullopt,
                                             std::nullopt, &r.payload);
  ReplyByAddress(r.payload, response);
  return {std::move(response), {}};
}

Outcome ZentCmdHandler::Test(const Request& r) {
  // "Test started" was logged on arrival, before the lock.
  clock_->SleepFor(c_.hold, stop_.get_token());
  r.lock.Release();
  log::Info("Test completed");
  return {};
}

Outcome ZentCmdHandler::SystemReport(const Request& r) {
  if (c_.reporter == nullptr) return Unavailable(r);
  common::Json report = c_.reporter->GetFullSystemInfo(stop_.get_token());
  // Reading is over; the answer need not hold up the next change.
  r.lock.Release();
  ZentMessage response =
      bus::NewObjectMessage("evt.systemos.system_report", kServiceName, std::move(report),
                            std::nullopt, std::nullopt, &r.payload);
  ReplyByAddress(r.payload, response);
  return {std::move(response), {}};
}

Outcome ZentCmdHandler::ActivityReport(const Request& r) {
  if (c_.reporter == nullptr) return Unavailable(r);
  common::Json report = c_.reporter->GetSystemActivity();
  r.lock.Release();
  ZentMessage response =
      bus::NewObjectMessage("evt.systemos.activity_report", kServiceName, std::move(report),
                            std::nullopt, std::nullopt, &r.payload);
  ReplyByAddress(r.payload, response);
  return {std::move(response), {}};
}

Outcome ZentCmdHandler::ControlLocalApi(const Request& r) {
  if (c_.local_api == nullptr) return Unavailable(r);
  // std::function needs a copyable callable; the one lock moves into a shared holder.
  auto held = std::make_shared<OperationLock>(std::move(r.lock));
  c_.local_api->Handle(r.payload, [held] { held->Release(); });
  return {};
}

Outcome ZentCmdHandler::Reboot(const Request& r) {
  if (c_.power == nullptr) return Unavailable(r);
  c_.power->RebootHub();
  return {};
}

Outcome ZentCmdHandler::Shutdown(const Request& r) {
  if (c_.power == nullptr) return Unavailable(r);
  c_.power->ShutdownHub();
  return {};
}

Outcome ZentCmdHandler::Unavailable(const Request& r) {
  log::Error("dispatcher: " + r.payload.Type + " cannot be served: its component is not set up");
  return {};
}

}  // namespace vlbodvar::handler
