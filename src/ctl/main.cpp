// vlbctl: asks the system-management daemon over the hub's broker and prints the answer.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "ctl/broker.h"
#include "ctl/run.h"
#include "log/logger.h"

int main(int argc, char** argv) {
  using namespace vlbodvar;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The bus code logs through the process-wide logger: a person wants its errors only.
  log::SetLevel(log::Level::kError);

  auto clock = std::make_shared<common::SystemClock>();
  ctl::MqttConnector connector(clock);
  return ctl::Run(args, std::cout, std::cerr, connector, *clock);
}
