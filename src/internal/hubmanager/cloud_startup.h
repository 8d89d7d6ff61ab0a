#pragma once

// The hub manager's start-up work: the hub file is rewritten from the relay's diagnostics as
// soon as this is built, and the cloud token is loaded when the program starts. Neither result
// is looked at; both run in the background, and a stop cuts their waits short.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bus/transport/transport.h"
#include "common/error.h"
#include "framework/root/app.h"
#include "internal/hubmanager/hub_manager.h"

namespace vlbodvar::internal::hubmanager {

class CloudStartup final : public framework::root::Service {
 public:
  // Starts rewriting the hub file at `hub_file` (the default file when empty) at once.
  CloudStartup(std::shared_ptr<HubManager> hub_manager, bus::transport::TransportPtr transport,
               std::string hub_file = "");
  ~CloudStartup() override;

  // Starts loading the cloud token. The transport is connected by now: the response topic is
  // subscribed first (again), so the relay's answer is not lost when the subscription made
  // before the connection did not take.
  common::Error Start() override;
  // Ends the relay requests and sleeps in progress and waits for both jobs.
  common::Error Stop() override;

 private:
  std::shared_ptr<HubManager> hub_manager_;
  bus::transport::TransportPtr transport_;
  std::mutex mutex_;
  std::jthread hub_file_job_;
  std::jthread token_job_;
};

}  // namespace vlbodvar::internal::hubmanager
