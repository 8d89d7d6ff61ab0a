// The core app's site-API answers on arbitrary bytes, as they arrive on the program's response
// topic: reading the envelope, its value and every component's data and building the summary
// must never crash, and the summary always has its four keys with lists or null.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "aggregator/alarm_service.h"
#include "bus/primezent/site_api.h"
#include "bus/zent_message.h"
#include "common/json.h"
#include "log/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vlbodvar::log::SetLevel(vlbodvar::log::Level::kPanic);
    return true;
  }();
  (void)quiet;
  using namespace vlbodvar;
  bus::ReadResult read =
      bus::NewMessageFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read.message) return 0;
  auto value = bus::primezent::AnswerValue(*read.message);
  if (!value.ok()) return 0;
  if (!value->is_object()) std::abort();
  // The same answer for every component: each one's data is read from its own key.
  const aggregator::SiteAnswers answers{*value, *value, *value, *value};
  const common::Json summary = aggregator::BuildAlarmService(answers);
  if (summary.size() != 4) std::abort();
  for (const char* key : {"devices", "rooms", "areas"}) {
    const common::Json& list = summary.at(key);
    if (!list.is_null() && (!list.is_array() || list.empty())) std::abort();
  }
  const common::Json& fire_alarm = summary.at("alarm_service").at("fireAlarm");
  if (!fire_alarm.is_null() && !fire_alarm.is_object()) std::abort();
  (void)common::WriteJson(summary);
  return 0;
}
