#include "system/clients/mikrotik_client.h"

namespace vlbodvar::system::clients {

common::Result<model::MikrotikReport> MikrotikClient::GetSignalReport(std::stop_token stop) {
  ScopedSubscription subscription(requester_, kMikrotikResponseTopic);
  auto answer = requester_.SendZentWithTopicResponse(
      kMikrotikRequestTopic,
      bus::NewStringMessage(kMikrotikRequestType, kMikrotikRequestService, kMikrotikInterface),
      kMikrotikResponseTopic, kMikrotikResponseService, kMikrotikResponseType, kMikrotikTimeoutSec,
      std::move(stop));
  if (!answer.ok()) return answer.error();
  if (auto err = CheckAnswerType(answer.value(), kMikrotikResponseType)) return err;
  auto map = answer.value().GetStrMapValue();
  if (!map.ok()) return map.error();
  model::MikrotikReport report;
  // Every value of a str_map is text, so only unknown keys can be in the way, and those are
  // ignored.
  common::Json json(map.value());
  if (auto err = model::DecodeMikrotikReport(json, report)) return err;
  return report;
}

}  // namespace vlbodvar::system::clients
