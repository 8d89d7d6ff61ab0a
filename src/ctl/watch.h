#pragma once

// `vlbctl watch`: follows what the daemon says on the bus (its events, its answers to every
// app, the user notifications it sends) as readable lines until the user ends it.

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "bus/message.h"
#include "bus/transport/transport.h"
#include "common/clock.h"
#include "common/result.h"

namespace vlbodvar::ctl {

// The type pattern of `watch [TYPE-PATTERN]` ("*" without one). Fails on more words.
common::Result<std::string> WatchPattern(const std::vector<std::string>& args);

// Shell-style: "*" any text, "?" one character; a pattern without either matches the types
// that begin with it ("evt.gateway" matches "evt.gateway.software_update_report").
bool TypeMatches(const std::string& pattern, const std::string& type);

// Whether the daemon sent `message`: anything on its event topic, and messages of source
// "vlbodvar" on the notification topic or on an app's response topic.
bool FromTheDaemon(const bus::Message& message);

// "14:03:07  evt.state.report  RUNNING" (local time of `at`).
std::string WatchLine(const bus::ZentMessage& message, std::chrono::system_clock::time_point at);

// Subscribes and prints each matching message of the daemon (one envelope per line with
// `json`) until `interrupted` is set. Fails only when a subscription fails.
common::Error Watch(bus::transport::Transport& transport, const common::Clock& clock,
                    const std::string& pattern, bool json, std::ostream& out,
                    const std::atomic<bool>& interrupted);

}  // namespace vlbodvar::ctl
