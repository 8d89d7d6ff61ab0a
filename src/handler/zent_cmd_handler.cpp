#include "handler/zent_cmd_handler.h"

#include <cstdio>
#include <thread>

#include "common/stack_trace.h"
#include "log/logger.h"

namespace vlbodvar::handler {
namespace {

using bus::Message;
using bus::ZentMessage;

constexpr size_t kInboundCapacity = 10;

// The commands handled here. The updater's commands are answered by its routes and ignored.
const char* const kHandledTypes[] = {"cmd.app.ctrl", "cmd.ping.request", "cmd.bodvar_test.start"};

const bus::Address& EventAddress() {
  static const bus::Address address = *bus::NewAddressFromString(kEventTopic);
  return address;
}

// Adapts the transport to the app manager's publishing interface.
class TransportPublisher final : public system::Publisher {
 public:
  explicit TransportPublisher(std::shared_ptr<bus::transport::MqttTransport> mqtt)
      : mqtt_(std::move(mqtt)) {}
  common::Error PublishToTopic(const std::string& topic, const ZentMessage& message) override {
    return mqtt_->PublishToTopic(topic, message);
  }

 private:
  std::shared_ptr<bus::transport::MqttTransport> mqtt_;
};

}  // namespace

std::shared_ptr<ZentCmdHandler> ZentCmdHandler::New(Collaborators collaborators) {
  return std::shared_ptr<ZentCmdHandler>(new ZentCmdHandler(std::move(collaborators)));
}

ZentCmdHandler::ZentCmdHandler(Collaborators collaborators)
    : c_(std::move(collaborators)),
      inbound_(bus::transport::NewMessageCh(kInboundCapacity)),
      notice_publisher_(std::make_unique<TransportPublisher>(c_.mqtt)),
      notifier_(std::make_unique<system::UninstallNotifier>(
          *notice_publisher_, system::UninstallNotifier::DefaultSleep(), c_.hold)) {
  c_.mqtt->RegisterChannel(kChannelName, inbound_);
}

ZentCmdHandler::~ZentCmdHandler() {
  c_.mqtt->UnregisterChannel(kChannelName);
  inbound_->Close();
}

bool ZentCmdHandler::Handles(const std::string& type) {
  for (const char* handled : kHandledTypes) {
    if (type == handled) return true;
  }
  return false;
}

common::Error ZentCmdHandler::Start() {
  if (!started_) {
    started_ = true;
    // The reader holds the queue and only a weak reference to the handler, so destroying the
    // handler closes the queue and ends it.
    std::thread([queue = inbound_, weak = weak_from_this()] {
      while (auto message = queue->Take()) {
        if (!message->Payload || !Handles(message->Payload->Type)) continue;
        auto self = weak.lock();
        if (!self) return;
        std::thread([self, m = std::move(*message)] { self->RouteZentMessage(m, false); }).detach();
      }
    }).detach();
  }
  PublishRunning();
  return {};
}

common::Error ZentCmdHandler::Stop() {
  return {};
}

Outcome ZentCmdHandler::RouteZentMessage(const Message& message, bool is_batch) {
  log::Debug(std::string("New zent msg , isBatch=") + (is_batch ? "true" : "false"));
  try {
    return Dispatch(message, is_batch);
  } catch (...) {
    const std::string failure = common::DescribeException(std::current_exception());
    const std::string trace = common::StackTrace();
    log::Error(" Zent msg routes has CRASHED. Error : " + failure);
    log::Error(trace);
    std::fputs(trace.c_str(), stderr);
    return {};
  }
}

Outcome ZentCmdHandler::Dispatch(const Message& message, bool is_batch) {
  if (!message.Payload) return {};
  const std::string& type = message.Payload->Type;
  if (type == "cmd.app.ctrl") return AppControl(message, is_batch);
  if (type == "cmd.ping.request") return Ping(message, is_batch);
  if (type == "cmd.bodvar_test.start") return Test(message);
  return {};
}

bool ZentCmdHandler::TakeLock(const Message& message) {
  if (c_.locker->Lock(message)) {
    log::Info("Another operation is already running . Message skipped");
    return false;
  }
  return true;
}

Outcome ZentCmdHandler::AppControl(const Message& message, bool is_batch) {
  const ZentMessage& request = *message.Payload;
  auto value = request.GetStrMapValue();
  if (!value) {
    log::Error("cmd.app.ctrl - wrong payload type , expected StrMap");
    return {std::nullopt, value.error()};
  }
  const auto op_entry = value->find("op");
  const std::string op = op_entry == value->end() ? "" : op_entry->second;

  const bool locks = op != "status";
  if (locks && !TakeLock(message)) return {};
  struct Unlock {
    internal::locker::Locker* locker;
    bool held;
    void Now() {
      if (held) locker->Unlock();
      held = false;
    }
    ~Unlock() { Now(); }
  } unlock{c_.locker, locks};

  const auto app_entry = value->find("app");
  if (app_entry == value->end()) {
    log::Error("cmd.app.ctrl - missing app element");
    return {std::nullopt, common::Error("missing app element")};
  }
  const std::string& app = app_entry->second;

  common::Error failure;
  bool known = true;
  if (op == "start") {
    failure = c_.appman->StartApp(app);
  } else if (op == "stop") {
    failure = c_.appman->StopApp(app);
  } else if (op == "restart") {
    failure = c_.appman->RestartApp(app);
  } else if (op == "enable") {
    failure = c_.appman->EnableApp(app);
  } else if (op == "disable") {
    failure = c_.appman->DisableApp(app);
  } else if (op == "status") {
  } else if (op == "install" || op == "update") {
    failure = c_.updater ? c_.updater->UpdatePackage(app, request)
                         : common::Error("updater is not available");
  } else if (op == "uninstall") {
    failure = notifier_->Uninstall(*c_.appman, app);
  } else {
    known = false;
    log::Info("Unknown operation: " + op);
  }
  const std::string status = known ? c_.appman->GetAppState(app) : "";
  // The change is over: free the lock before answering, so that a requester that sends its
  // next change as soon as it has the answer is not refused by this one.
  unlock.Now();

  ZentMessage response = bus::NewStrMapMessage("evt.app.ctrl_report", kServiceName,
                                               bus::StrMap{{"app", app},
                                                           {"app_status", status},
                                                           {"op", op},
                                                           {"op_status", failure ? "error" : "ok"},
                                                           {"op_error", failure.Message()}},
                                               std::nullopt, std::nullopt, &request);
  if (!is_batch) ReplyWithFallback(request, response);
  if (app == kServiceName) PublishRunning();
  log::Debug("Operation completed with status :" + failure.Message());
  return {response, {}};
}

Outcome ZentCmdHandler::Ping(const Message& message, bool is_batch) {
  if (is_batch) {
    log::Warn("Operation cmd.ping.request is not allowed to be executed in batch ");
    return {};
  }
  const ZentMessage& request = *message.Payload;
  ZentMessage response =
      bus::NewNullMessage("evt.ping.response", kServiceName, std::nullopt, std::nullopt, &request);
  ReplyByAddress(request, response);
  return {response, {}};
}

Outcome ZentCmdHandler::Test(const Message& message) {
  log::Info("Test started");
  if (!TakeLock(message)) return {};
  std::this_thread::sleep_for(c_.hold);
  c_.locker->Unlock();
  log::Info("Test completed");
  return {};
}

ZentMessage ZentCmdHandler::GetErrorMsg(const std::string& request_type, const std::string& op,
                                        const std::string& code, const std::string& text,
                                        const ZentMessage& request) {
  return bus::NewStrMapMessage(
      "evt.app.error_report", kServiceName,
      bus::StrMap{{"op", op}, {"err_text", text}, {"err_code", code}, {"req_cmd", request_type}},
      std::nullopt, std::nullopt, &request);
}

void ZentCmdHandler::ReplyWithFallback(const ZentMessage& request, ZentMessage response) {
  if (c_.mqtt->RespondToRequest(request, response)) PublishEvent(std::move(response));
}

void ZentCmdHandler::ReplyByAddress(const ZentMessage& request, ZentMessage response) {
  if (!request.ResponseToTopic.empty()) {
    c_.mqtt->RespondToRequest(request, response);
  } else {
    PublishEvent(std::move(response));
  }
}

void ZentCmdHandler::PublishEvent(ZentMessage message) {
  bus::Address address = EventAddress();
  c_.mqtt->Publish(address, message);
}

void ZentCmdHandler::PublishRunning() {
  PublishEvent(bus::NewStringMessage("evt.state.report", kServiceName, "RUNNING"));
}

}  // namespace vlbodvar::handler
