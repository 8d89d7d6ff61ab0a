// The archive switch, the active adapters and the named maintenance routines.
#include "handler/request_text.h"
#include "handler/zent_cmd_handler.h"
#include "log/logger.h"
#include "system/hardware.h"

namespace vlbodvar::handler {
namespace {

// The report type, the member of AppManager that does the work, and the key under which the target
// is echoed in the report.
struct Routine {
  const char* word;
  const char* response_type;
  std::string (system::AppManager::*run)(const std::string& name);
};

// Only "cmd.gateway.checkup" selects the checkup; every other type gets the fixup.
Routine RoutineFor(const std::string& type) {
  if (type == "cmd.gateway.checkup") {
    return {"checkup", "evt.gateway.checkup_report", &system::AppManager::RunCheckup};
  }
  return {"fixup", "evt.gateway.fixup_report", &system::AppManager::RunFixup};
}

}  // namespace

// No answer is sent. A bad value or a failed switch is only logged.
Outcome ZentCmdHandler::SwitchArchive(const Request& r) {
  log::Info("cmd.gateway.switch_archive");
  auto archive = r.payload.GetStringValue();
  if (!archive.ok()) {
    log::Error("Request cmd.gateway.switch_archive has value in wrong format",
               {{"error", archive.error()}, {"val", RequestLogText(r.payload)}});
    return {};
  }
  if (common::Error err = c_.appman->SwitchArchive(archive.value())) {
    log::Error("Cannot switch software archive.", {{"error", err}});
  }
  return {};
}

// Without radios the request is answered as unavailable before the app manager is asked.
Outcome ZentCmdHandler::ActiveAdapters(const Request& r) {
  if (c_.radios == nullptr) return Unavailable(r);
  std::vector<std::string> adapters = c_.appman->GetActiveAdapters(*c_.radios);
  r.lock.Release();
  bus::ZentMessage response =
      bus::NewStrArrayMessage("evt.gateway.active_adapters_report", kServiceName,
                              std::move(adapters), std::nullopt, std::nullopt, &r.payload);
  if (!r.is_batch) ReplyWithFallback(r.payload, response);
  return {std::move(response), {}};
}

Outcome ZentCmdHandler::NamedRoutine(const Request& r) {
  const bus::ZentMessage& request = r.payload;
  const Routine routine = RoutineFor(request.Type);
  log::Info(request.Type);
  auto target = request.GetStringValue();
  if (!target.ok()) {
    log::Error("Request " + request.Type + " has value in wrong format ",
               {{"error", target.error()}, {"val", RequestLogText(request)}});
    return {};
  }
  // The routine's returned text becomes the report's "status". A checkup on target "x" reports
  // {"checkup":"x","status":<returned text>}.
  const std::string word = ((*c_.appman).*routine.run)(target.value());
  // Free before answering: a requester that sends its next command on the answer finds the
  // lock free.
  r.lock.Release();
  bus::ZentMessage response =
      bus::NewStrMapMessage(routine.response_type, kServiceName,
                            bus::StrMap{{routine.word, target.value()}, {"status", word}},
                            std::nullopt, std::nullopt, &request);
  ReplyByAddress(request, response);
  return {std::move(response), {}};
}

}  // namespace vlbodvar::handler
