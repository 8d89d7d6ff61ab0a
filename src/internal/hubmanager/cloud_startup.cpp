/*
 * Runs the hub manager's two start-up jobs on their own threads: the hub file job from the
 * constructor, with a stop token, and the token job from Start, started only while none is held.
 */
#include "internal/hubmanager/cloud_startup.h"

#include <utility>

namespace vlbodvar::internal::hubmanager {

CloudStartup::CloudStartup(std::shared_ptr<HubManager> hub_manager,
                           bus::transport::TransportPtr transport, std::string hub_file)
    : hub_manager_(std::move(hub_manager)), transport_(std::move(transport)) {
  hub_file_job_ = std::jthread([manager = hub_manager_, transport = transport_,
                                path = std::move(hub_file)](std::stop_token stop) {
    (void)manager->ConfigureHubFile(path, *transport, stop);
  });
}

CloudStartup::~CloudStartup() {
  (void)Stop();
}

common::Error CloudStartup::Start() {
  std::lock_guard lock(mutex_);
  if (!token_job_.joinable()) {
    token_job_ = std::jthread([manager = hub_manager_, transport = transport_] {
      (void)transport->Subscribe(kResponseTopic);
      (void)manager->LoadSkyRelayApiToken();
    });
  }
  return {};
}

common::Error CloudStartup::Stop() {
  std::lock_guard lock(mutex_);
  // The stop ends the hub file job's sleeps, and Shutdown ends the relay waits of both jobs (the
  // token job has no stop token), so the joins need not wait out a relay timeout.
  hub_file_job_.request_stop();
  hub_manager_->Shutdown();
  if (hub_file_job_.joinable()) hub_file_job_.join();
  if (token_job_.joinable()) token_job_.join();
  return {};
}

}  // namespace vlbodvar::internal::hubmanager
