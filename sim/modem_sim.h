#pragma once

// A modem app stand-in: subscribes to its command topic and answers each request of its type
// with a fixed report event on its event topic (correlated to the request).
//
//   <program> [--broker tcp://host:port] [--report file.json] [--silent]
//
// --report replaces the built-in report with a JSON object; --silent subscribes and reads the
// requests but never answers. "ready" is printed once the app listens; SIGTERM or SIGINT end it.

#include <string>

#include "bus/zent_message.h"

namespace vlbodvar::sim {

struct ModemSim {
  const char* name;  // client id prefix and log name
  const char* command_topic;
  const char* request_type;
  const char* event_topic;
  const char* response_service;
  const char* response_type;
  // Builds the answer's value from the report object.
  bus::ZentMessage (*make_answer)(const common::Json& report, const bus::ZentMessage& request);
  common::Json default_report;
};

int RunModemSim(const ModemSim& sim, int argc, char** argv);

}  // namespace vlbodvar::sim
