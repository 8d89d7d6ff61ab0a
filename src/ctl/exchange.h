#pragma once

// One request and its answers over a connected transport. The answers are recognised by
// correlation id ("corid" = the request's "uid") on the client's private response topic (and on
// the daemon's event topic where the request says the daemon may answer there), so clients that
// run at the same time never take each other's answers.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "bus/transport/transport.h"
#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "ctl/commands.h"

namespace vlbodvar::ctl {

// How long discovery keeps listening for more apps after the first report.
inline constexpr common::Duration kDiscoveryGrace = std::chrono::milliseconds(500);

struct ExchangeResult {
  std::vector<bus::ZentMessage> answers;  // in arrival order
  bool complete = false;                  // false: the timeout ended the wait first
  bool interrupted = false;               // the user ended the wait
  common::Error error;                    // subscribing or publishing failed
};

// Sends `request` with "resp_to" set to `response_topic` and waits up to `timeout` (from just
// before the publish) for its answers; `on_answer` sees each answer as it arrives. The wait
// also ends as soon as `interrupted` (when given) is set.
ExchangeResult Exchange(bus::transport::Transport& transport, const common::Clock& clock,
                        Request request, const std::string& response_topic,
                        common::Duration timeout,
                        const std::function<void(const bus::ZentMessage&)>& on_answer = {},
                        const std::atomic<bool>* interrupted = nullptr);

// A private response topic: "pt:j1/mt:rsp/rt:app/rn:vlbctl/ad:<id>".
std::string PrivateResponseTopic(const std::string& id);

}  // namespace vlbodvar::ctl
