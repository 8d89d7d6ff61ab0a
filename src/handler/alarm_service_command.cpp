// The dispatcher's handling of "cmd.tolv.get_alarm_service".

#include "aggregator/alarm_service.h"
#include "handler/zent_cmd_handler.h"

namespace vlbodvar::handler {

Outcome ZentCmdHandler::AlarmService(const Request& r) {
  common::Json value = aggregator::GatherAlarmService(c_.mqtt, clock_, stop_.get_token());
  // Gathering is over; the answer need not hold up the next change.
  r.lock.Release();
  // A stop cut the requests short: what was gathered is not the home's summary.
  if (stop_.stop_requested()) return {};
  bus::ZentMessage response =
      bus::NewObjectMessage(aggregator::kAlarmServiceReport, kServiceName, std::move(value),
                            std::nullopt, std::nullopt, &r.payload);
  // To the requester only: a request without a response topic gets no answer.
  c_.mqtt->RespondToRequest(r.payload, response);
  return {std::move(response), {}};
}

}  // namespace vlbodvar::handler
