/*
 * Fetches the red-lynx modem service's signal report over the bus. The response topic is
 * subscribed for the exchange, the request is sent and answered, the answer's type is checked, and
 * its value is turned into JSON and decoded into the report. Each failing step returns its error
 * unchanged.
 */
#include "system/clients/red_lynx_client.h"

namespace vlbodvar::system::clients {

common::Result<common::Json> RawValueJson(const bus::ZentMessage& message) {
  if (message.ValueType == bus::kValueTypeObject) {
    // A quoted object value comes back as a JSON string and is not parsed.
    if (message.ValueObjQuoted) return common::Json(message.ValueObj);
    return common::ParseJson(message.ValueObj);
  }
  // Typed values were converted on reading; their JSON is what the envelope writes for them.
  auto text = message.SerializeToJson();
  if (!text.ok()) return text.error();
  auto envelope = common::ParseJson(text.value());
  if (!envelope.ok()) return envelope.error();
  // Any other value type is read back under the "val" key of the envelope written out again.
  return envelope.value()["val"];
}

common::Result<model::RlSignalLevelReport> RedLynxClient::GetSignalReport(std::stop_token stop) {
  // Subscribed before the request is sent; the destructor removes the subscription on every return
  // below.
  ScopedSubscription subscription(requester_, kRedLynxResponseTopic);
  auto answer = requester_.SendZentWithTopicResponse(
      kRedLynxRequestTopic, bus::NewStringMessage(kRedLynxRequestType, kRedLynxService, ""),
      kRedLynxResponseTopic, kRedLynxService, kRedLynxResponseType, kRedLynxTimeoutSec,
      std::move(stop));
  if (!answer.ok()) return answer.error();
  // An answer matched by correlation but of another type is rejected before any decoding.
  if (auto err = CheckAnswerType(answer.value(), kRedLynxResponseType)) return err;
  auto json = RawValueJson(answer.value());
  if (!json.ok()) return json.error();
  model::RlSignalLevelReport report;
  if (auto err = model::DecodeSignalReport(json.value(), report)) return err;
  return report;
}

}  // namespace vlbodvar::system::clients
