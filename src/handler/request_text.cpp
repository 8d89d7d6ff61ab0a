/*
 * Tries the JSON envelope first; only a failed serialization falls back to the value's text.
 */
#include "handler/request_text.h"

namespace vlbodvar::handler {

std::string RequestLogText(const bus::ZentMessage& request) {
  auto text = request.SerializeToJson();
  return text.ok() ? *text : bus::ValueText(request.Value);
}

}  // namespace vlbodvar::handler
