#include "handler/zent_cmd_handler.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/stack_trace.h"
#include "handler/local_api_control.h"
#include "log/logger.h"
#include "system/power_control.h"
#include "system/system_report.h"

namespace vlbodvar::handler {
namespace {

using bus::Message;
using bus::ZentMessage;

constexpr size_t kInboundCapacity = 10;
// How long the reader waits for room among the queued handlings before dropping a message; the
// transport waits as long for room in "ch1".
constexpr std::chrono::seconds kHandOverBound{10};

const bus::Address& EventAddress() {
  static const bus::Address address = *bus::NewAddressFromString(kEventTopic);
  return address;
}

bool NoLock(const ZentMessage& /*request*/) {
  return false;
}

bool TakesLock(const ZentMessage& /*request*/) {
  return true;
}

// "cmd.app.ctrl" changes the hub unless its op is "status". A request that will be refused
// before anything runs (no string map, no app, a name that is not a package name) takes no lock,
// so a bad request is answered even while a change runs.
bool AppControlTakesLock(const ZentMessage& request) {
  auto value = request.GetStrMapValue();
  if (!value) return false;
  const auto op = value->find("op");
  if (op != value->end() && op->second == "status") return false;
  const auto app = value->find("app");
  return app != value->end() && common::PackageName::Parse(app->second).ok();
}

}  // namespace

// The command set. Types answered by the updater's routes have no handling here.
const ZentCmdHandler::Command ZentCmdHandler::kCommands[] = {
    {.type = "cmd.app.ctrl",
     .takes_lock = AppControlTakesLock,
     .batch = BatchPolicy::kNoReply,
     .handle = &ZentCmdHandler::AppControl},
    {.type = "cmd.ping.request",
     .takes_lock = NoLock,
     .batch = BatchPolicy::kRefused,
     .handle = &ZentCmdHandler::Ping,
     .on_receipt = true},
    {.type = "cmd.bodvar_test.start",
     .takes_lock = TakesLock,
     .arrival_log = "Test started",
     .handle = &ZentCmdHandler::Test},
    {.type = "cmd.systemos.get_system_report",
     .takes_lock = TakesLock,
     .handle = &ZentCmdHandler::SystemReport},
    {.type = "cmd.systemos.get_activity_report",
     .takes_lock = TakesLock,
     .handle = &ZentCmdHandler::ActivityReport},
    {.type = "cmd.gateway.reboot", .takes_lock = TakesLock, .handle = &ZentCmdHandler::Reboot},
    {.type = "cmd.gateway.shutdown", .takes_lock = TakesLock, .handle = &ZentCmdHandler::Shutdown},
    // The lock goes to the background task, which frees it when the broker work is over.
    {.type = kLocalApiCommand,
     .takes_lock = TakesLock,
     .batch = BatchPolicy::kRefused,
     .handle = &ZentCmdHandler::ControlLocalApi},
    {.type = "cmd.backup.execute",
     .takes_lock = TakesLock,
     .batch = BatchPolicy::kNoReply,
     .handle = &ZentCmdHandler::ExecuteBackup},
    {.type = "cmd.backup.restore",
     .takes_lock = TakesLock,
     .batch = BatchPolicy::kNoReply,
     .handle = &ZentCmdHandler::RestoreBackup},
    {.type = "cmd.gateway.switch_archive",
     .takes_lock = TakesLock,
     .handle = &ZentCmdHandler::SwitchArchive},
    {.type = "cmd.gateway.get_active_adapters",
     .takes_lock = TakesLock,
     .batch = BatchPolicy::kNoReply,
     .handle = &ZentCmdHandler::ActiveAdapters},
    {.type = "cmd.batch.execute", .takes_lock = TakesLock, .handle = &ZentCmdHandler::BatchExecute},
    {.type = "cmd.gateway.checkup",
     .takes_lock = TakesLock,
     .batch = BatchPolicy::kRefusedRoutine,
     .handle = &ZentCmdHandler::NamedRoutine},
    {.type = "cmd.gateway.fixup",
     .takes_lock = TakesLock,
     .batch = BatchPolicy::kRefusedRoutine,
     .handle = &ZentCmdHandler::NamedRoutine},
    {.type = "cmd.fs.get_list", .takes_lock = TakesLock, .handle = &ZentCmdHandler::FsGetList},
    // The upload goes on in the background after the lock is released.
    {.type = "cmd.fs.upload_to_cloud",
     .takes_lock = TakesLock,
     .handle = &ZentCmdHandler::FsUploadToCloud},
    {.type = "cmd.app.install_signed",
     .takes_lock = TakesLock,
     .handle = &ZentCmdHandler::InstallSigned},
    {.type = "cmd.tolv.get_alarm_service",
     .takes_lock = TakesLock,
     .handle = &ZentCmdHandler::AlarmService},
    {.type = "cmd.app.get_version", .takes_lock = NoLock},
    {.type = "cmd.app.check_updates", .takes_lock = NoLock},
    {.type = "cmd.gateway.software_update", .takes_lock = NoLock},
};

const ZentCmdHandler::Command* ZentCmdHandler::Find(const Message& message) {
  return message.Payload ? FindType(message.Payload->Type) : nullptr;
}

const ZentCmdHandler::Command* ZentCmdHandler::FindType(std::string_view type) {
  for (const Command& command : kCommands) {
    if (command.type == type) return command.handle != nullptr ? &command : nullptr;
  }
  return nullptr;
}

bool ZentCmdHandler::Handles(std::string_view type) {
  return std::any_of(std::begin(kCommands), std::end(kCommands), [&](const Command& command) {
    return command.type == type && command.handle != nullptr;
  });
}

std::shared_ptr<ZentCmdHandler> ZentCmdHandler::New(Collaborators collaborators) {
  return std::shared_ptr<ZentCmdHandler>(new ZentCmdHandler(std::move(collaborators)));
}

ZentCmdHandler::ZentCmdHandler(Collaborators collaborators)
    : c_(std::move(collaborators)),
      clock_(common::OrSystemClock(c_.clock)),
      notifier_(std::make_unique<system::UninstallNotifier>(*c_.mqtt, clock_, c_.hold)),
      inbound_(bus::transport::NewMessageCh(kInboundCapacity)),
      workers_(kWorkers, kQueuedHandlings, [this](Job& job) { RunJob(job); }) {
  RegisterInbound();
}

// Only the commands of the table reach the queue; everything else on the bus (the router's
// commands, events) would wake the reader for nothing. The queue goes before the dispatcher, so
// the selection never runs on a destroyed one.
void ZentCmdHandler::RegisterInbound() {
  c_.mqtt->RegisterChannelWithFilterFunc(
      kChannelName, inbound_,
      [this](const std::string& topic, const bus::Address& address, const ZentMessage* envelope) {
        return Select(topic, address, envelope);
      });
}

bool ZentCmdHandler::Select(const std::string& topic, const bus::Address& address,
                            const ZentMessage* envelope) {
  const Command* command = envelope != nullptr ? FindType(envelope->Type) : nullptr;
  if (command == nullptr) return false;
  if (!command->on_receipt || !answers_on_receipt_.load()) return true;
  Message message;
  message.Topic = topic;
  message.Addr = std::make_shared<const bus::Address>(address);
  message.Payload = std::make_shared<const ZentMessage>(*envelope);
  Guarded(*command, message, false, OperationLock());
  return false;
}

ZentCmdHandler::~ZentCmdHandler() {
  Stop();
  // Also when never started: an upload task is cut short and waited for.
  stop_.request_stop();
  c_.mqtt->UnregisterChannel(kChannelName);
  inbound_->Close();
  // A stop that timed out leaves threads behind; they end with their handlings.
  if (reader_.joinable()) reader_.join();
  if (lock_server_.joinable()) lock_server_.join();
  workers_.Join();
  JoinUpload();
}

common::Error ZentCmdHandler::Start() {
  if (!running_) {
    // Threads of an earlier stop that timed out are waited for before new ones start.
    if (reader_.joinable()) reader_.join();
    if (lock_server_.joinable()) lock_server_.join();
    workers_.Join();
    stop_ = std::stop_source();
    if (inbound_->Closed()) {
      inbound_ = bus::transport::NewMessageCh(kInboundCapacity);
      RegisterInbound();
    }
    lock_line_ = std::make_unique<common::BoundedQueue<Job>>(kMaxLockWaiters);
    if (common::Error err = workers_.Start()) log::Error("dispatcher: " + err.Message());
    try {
      lock_server_ = std::thread([this] { ServeLockWaiters(); });
      reader_ = std::thread([this] { ReadInbound(); });
    } catch (const std::system_error& e) {
      log::Error(std::string("dispatcher: cannot start the reader: ") + e.what());
      stop_.request_stop();
      lock_line_->Close();
      workers_.Close();
      if (lock_server_.joinable()) lock_server_.join();
      workers_.Join();
      return common::Error(std::string("dispatcher: cannot start the reader: ") + e.what());
    }
    running_ = true;
    answers_on_receipt_ = true;
  }
  PublishRunning();
  return {};
}

common::Error ZentCmdHandler::Stop() {
  if (!running_) return {};
  running_ = false;
  answers_on_receipt_ = false;
  stop_.request_stop();
  // Nothing new comes in (an answer being given on receipt is waited for); queued handlings are
  // dropped (releasing any lock they hold), running ones see the stop in their waits.
  c_.mqtt->UnregisterChannel(kChannelName);
  inbound_->Close();
  lock_line_->Close();
  workers_.Close();
  if (!in_flight_.WaitIdle(*clock_, kStopBound)) {
    const auto left = in_flight_.Count();
    log::Errorf("dispatcher: {} handlings still running after {}s", left, kStopBound.count());
    return common::Errorf("dispatcher: {} handlings still running after {}s", left,
                          kStopBound.count());
  }
  reader_.join();
  lock_server_.join();
  workers_.Join();
  // The stop request has cut a running transfer short.
  JoinUpload();
  return {};
}

void ZentCmdHandler::ReadInbound() {
  while (auto message = inbound_->Take()) Accept(std::move(*message));
}

void ZentCmdHandler::Accept(Message message) {
  const Command* command = Find(message);
  if (command == nullptr) return;
  if (command->on_receipt) {
    // Queued before the dispatcher started.
    if (!stop_.stop_requested()) Guarded(*command, message, false, OperationLock());
    return;
  }
  Job job{command, std::move(message), OperationLock(), in_flight_.Enter()};
  if (!command->takes_lock(*job.message.Payload)) return ToWorkers(std::move(job));
  LogArrival(*command);
  if (internal::locker::AsksToWait(job.message)) {
    // Counted until the lock line has the lock for it, so the cap covers the one it serves.
    if (lock_waiters_.fetch_add(1) >= kMaxLockWaiters || !lock_line_->TryPut(std::move(job))) {
      --lock_waiters_;
      LogSkipped();
    }
    return;
  }
  if (job.lock.Take(*c_.locker, job.message)) return LogSkipped();
  ToWorkers(std::move(job));
}

void ZentCmdHandler::ServeLockWaiters() {
  while (auto job = lock_line_->Take()) {
    common::Error err = job->lock.Take(*c_.locker, job->message, stop_.get_token());
    --lock_waiters_;
    if (stop_.stop_requested()) continue;  // dropped; the lock goes back with it
    if (err) {
      LogSkipped();
      continue;
    }
    ToWorkers(std::move(*job));
  }
}

void ZentCmdHandler::ToWorkers(Job job) {
  if (!workers_.Submit(std::move(job), kHandOverBound) && !stop_.stop_requested()) {
    log::Warn("dispatcher: no worker free, message dropped");
  }
}

void ZentCmdHandler::RunJob(Job& job) {
  if (stop_.stop_requested()) return;
  Guarded(*job.command, job.message, false, std::move(job.lock));
}

void ZentCmdHandler::LogSkipped() {
  log::Info("Another operation is already running . Message skipped");
}

void ZentCmdHandler::LogArrival(const Command& command) {
  if (!command.arrival_log.empty()) log::Info(command.arrival_log);
}

Outcome ZentCmdHandler::RouteZentMessage(const Message& message, bool is_batch) {
  const Command* command = Find(message);
  if (command == nullptr) {
    log::Debug(is_batch ? "New zent msg , isBatch=true" : "New zent msg , isBatch=false");
    return {};
  }
  return Guarded(*command, message, is_batch, OperationLock());
}

Outcome ZentCmdHandler::Guarded(const Command& command, const Message& message, bool is_batch,
                                OperationLock lock) {
  log::Debug(is_batch ? "New zent msg , isBatch=true" : "New zent msg , isBatch=false");
  try {
    return Handle(command, message, is_batch, lock);
  } catch (...) {
    // The lock is released as `lock` goes out of scope, whatever the handling held.
    const std::string failure = common::DescribeException(std::current_exception());
    const std::string trace = common::StackTrace();
    log::Error(" Zent msg routes has CRASHED. Error : " + failure);
    log::Error(trace);
    std::fputs(trace.c_str(), stderr);
    return {};
  }
}

Outcome ZentCmdHandler::Handle(const Command& command, const Message& message, bool is_batch,
                               OperationLock& lock) {
  const ZentMessage& payload = *message.Payload;
  if (is_batch && command.batch == BatchPolicy::kRefused) {
    log::Warn("Operation " + payload.Type + " is not allowed to be executed in batch ");
    return {};
  }
  if (is_batch && command.batch == BatchPolicy::kRefusedRoutine) {
    log::Warn("Operation " + payload.Type + " is not allowed to be executed in batch");
    return {};
  }
  if (command.takes_lock(payload) && !lock.Held()) {
    LogArrival(command);
    // A batch holds the lock while its entries run, so an entry that takes it is refused as
    // busy; one that asks to wait ("blocking_op") would otherwise wait for its own batch.
    if (is_batch || lock.Take(*c_.locker, message)) {
      LogSkipped();
      return {};
    }
  }
  return (this->*command.handle)(Request{message, payload, is_batch, lock});
}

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
