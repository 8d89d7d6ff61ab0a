// The request as log lines show it beside a complaint about it.
#pragma once

#include <string>

#include "bus/zent_message.h"

namespace vlbodvar::handler {

// The whole envelope as JSON, or its value alone when the envelope cannot be written.
std::string RequestLogText(const bus::ZentMessage& request);

}  // namespace vlbodvar::handler
