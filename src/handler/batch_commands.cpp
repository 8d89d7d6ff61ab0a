// "cmd.batch.execute": the embedded commands run one after the other under the batch's lock,
// and their responses come back in one report.
#include "handler/batch_request.h"
#include "handler/zent_cmd_handler.h"
#include "log/logger.h"

namespace vlbodvar::handler {

Outcome ZentCmdHandler::BatchExecute(const Request& r) {
  const std::vector<std::string> entries = DecodeBatchEntries(r.payload);
  common::Json results = common::Json::array();
  for (const std::string& entry : entries) {
    bus::ReadResult read = bus::NewMessageFromBytes(entry);
    if (!read.message || read.error) {
      log::Debug("Can't decode batch message");
      continue;
    }
    bus::Message inner;
    inner.Topic = r.message.Topic;
    inner.Addr = r.message.Addr;
    inner.Payload = std::make_shared<const bus::ZentMessage>(std::move(*read.message));
    Outcome outcome = RouteZentMessage(inner, true);
    if (outcome.error) continue;
    // An entry that built no response contributes an empty message.
    auto json = outcome.response.value_or(bus::ZentMessage{}).SerializeToJson();
    auto parsed =
        json.ok() ? common::ParseJson(json.value()) : common::Result<common::Json>(json.error());
    if (!parsed.ok()) {
      log::Warn("batch: response left out: " + parsed.error().Message());
      continue;
    }
    results.push_back(std::move(parsed.value()));
  }
  r.lock.Release();

  if (results.empty()) results = nullptr;
  bus::ZentMessage report =
      bus::NewObjectMessage("evt.batch.exec_report", kServiceName, std::move(results), std::nullopt,
                            std::nullopt, &r.payload);
  ReplyWithFallback(r.payload, report);
  return {std::move(report), {}};
}

}  // namespace vlbodvar::handler
