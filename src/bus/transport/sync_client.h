#pragma once

// Blocking request and answer over the shared transport: publish a request envelope and wait a
// bounded number of seconds for the first inbound envelope that answers it (same correlation
// id, or the expected topic, service and type). Each request registers a private queue before
// publishing and removes it on every way out. Any number of requests may be open at once.

#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "bus/transport/transport.h"
#include "bus/zent_message.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::bus::transport {

// Error texts of a failed request.
inline constexpr std::string_view kRequestTimedOut = "request timed out";
inline constexpr std::string_view kSubscriptionFailed = "subscription failed";
inline constexpr std::string_view kPublishingFailed = "publishing failed";
inline constexpr std::string_view kRequestAborted = "request aborted";

// The program's own response topic: the runtime holds it subscribed for the whole run.
inline constexpr std::string_view kOwnResponseTopic = "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:1";

class SyncClient {
 public:
  // Waits for answers on `clock` (the system clock when null).
  SyncClient(std::shared_ptr<Transport> transport, int transaction_pool_size,
             int inbound_buffer_size, common::ClockPtr clock = nullptr);

  // Publishes `request` to `request_topic` and returns the first envelope whose "corid" is the
  // request's "uid". Fails with "request timed out", "publishing failed"; a request of `stop`
  // ends the wait at once, as Abort does ("request aborted").
  common::Result<ZentMessage> SendZent(const std::string& request_topic, const ZentMessage& request,
                                       int timeout_sec, std::stop_token stop = {});
  // As SendZent; an envelope on `response_topic` with exactly `response_service` and
  // `response_type` answers too. The response topic is subscribed first ("subscription failed")
  // and stays subscribed.
  common::Result<ZentMessage> SendZentWithTopicResponse(const std::string& request_topic,
                                                        const ZentMessage& request,
                                                        const std::string& response_topic,
                                                        const std::string& response_service,
                                                        const std::string& response_type,
                                                        int timeout_sec);
  // Answer matched by correlation id. With `auto_subscribe` the response topic is subscribed
  // for the request (a failure is only logged) and unsubscribed at the end, unless it is a
  // topic held for the whole run (see KeepSubscribed): unsubscribing that would cut off every
  // later answer on it.
  common::Result<ZentMessage> SendReqRespZent(const std::string& request_topic,
                                              const std::string& response_topic,
                                              const ZentMessage& request, int timeout_sec,
                                              bool auto_subscribe);

  // Transport Subscribe/Unsubscribe; failures are logged only.
  void AddSubscription(const std::string& topic);
  void RemoveSubscription(const std::string& topic);

  void SetGlobalPrefix(const std::string& prefix) { global_prefix_ = prefix; }

  // Marks `topic` as held by someone else for the whole run: requests never unsubscribe it.
  // The program's own response topic is held from the start.
  void KeepSubscribed(const std::string& topic);
  bool IsKept(const std::string& topic) const;

  // Ends every open and later request at once with "request aborted"; for the program's stop.
  void Abort() { abort_.request_stop(); }

 private:
  common::Result<ZentMessage> Request(const std::string& request_topic, const ZentMessage& request,
                                      const std::string& response_topic,
                                      const std::string& response_service,
                                      const std::string& response_type, int timeout_sec,
                                      bool auto_subscribe, const std::stop_token& stop = {});

  std::shared_ptr<Transport> transport_;
  common::ClockPtr clock_;
  std::stop_source abort_;
  std::string global_prefix_;
  mutable std::mutex kept_mutex_;
  std::set<std::string> kept_topics_{std::string(kOwnResponseTopic)};
  // Kept for the record; every request's queue holds 10 messages.
  [[maybe_unused]] int transaction_pool_size_;
  [[maybe_unused]] int inbound_buffer_size_;
};

// Pool size 20, buffer size 10 (neither changes how a request works: each request's queue holds
// 10 messages).
std::shared_ptr<SyncClient> NewSyncClient(std::shared_ptr<Transport> transport);
std::shared_ptr<SyncClient> NewSyncClientV2(std::shared_ptr<Transport> transport,
                                            int transaction_pool_size, int inbound_buffer_size,
                                            common::ClockPtr clock = nullptr);

}  // namespace vlbodvar::bus::transport
