#include "bus/transport/sync_client.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "bus/uuid.h"
#include "log/logger.h"

namespace vlbodvar::bus::transport {
namespace {

constexpr size_t kRequestQueueSize = 10;

// Unbuffered hand-over of one answer from the listener to the waiting caller. The caller waits
// on the program's clock; an offer wakes it through a stop request.
class HandOver {
 public:
  explicit HandOver(const common::Clock& clock) : clock_(clock) {}

  // Listener side: offers `answer` and waits up to `timeout` for the caller to take it.
  void Offer(ZentMessage answer, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (abandoned_) return;
    offered_ = std::move(answer);
    arrived_.request_stop();
    cv_.notify_all();
    cv_.wait_for(lock, timeout, [&] { return taken_ || abandoned_; });
    if (!taken_) offered_.reset();
  }

  // Caller side: takes the offered answer, waiting up to `timeout`; nullopt on time-out, after
  // which the listener's offer is refused.
  std::optional<ZentMessage> Take(std::chrono::seconds timeout, std::stop_token abort) {
    {
      std::stop_callback on_abort(abort, [this] { arrived_.request_stop(); });
      clock_.SleepFor(timeout, arrived_.get_token());
    }
    std::unique_lock lock(mutex_);
    if (!offered_) {
      abandoned_ = true;
      cv_.notify_all();
      return std::nullopt;
    }
    taken_ = true;
    cv_.notify_all();
    return std::move(offered_);
  }

  void Abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    cv_.notify_all();
  }

 private:
  const common::Clock& clock_;
  std::stop_source arrived_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<ZentMessage> offered_;
  bool taken_ = false;
  bool abandoned_ = false;
};

}  // namespace

SyncClient::SyncClient(std::shared_ptr<Transport> transport, int transaction_pool_size,
                       int inbound_buffer_size, common::ClockPtr clock)
    : transport_(std::move(transport)),
      clock_(common::OrSystemClock(std::move(clock))),
      transaction_pool_size_(transaction_pool_size),
      inbound_buffer_size_(inbound_buffer_size) {}

std::shared_ptr<SyncClient> NewSyncClient(std::shared_ptr<Transport> transport) {
  return NewSyncClientV2(std::move(transport), 20, 10);
}

std::shared_ptr<SyncClient> NewSyncClientV2(std::shared_ptr<Transport> transport,
                                            int transaction_pool_size, int inbound_buffer_size,
                                            common::ClockPtr clock) {
  return std::make_shared<SyncClient>(std::move(transport), transaction_pool_size,
                                      inbound_buffer_size, std::move(clock));
}

void SyncClient::KeepSubscribed(const std::string& topic) {
  std::lock_guard lock(kept_mutex_);
  kept_topics_.insert(topic);
}

bool SyncClient::IsKept(const std::string& topic) const {
  std::lock_guard lock(kept_mutex_);
  return kept_topics_.count(topic) > 0;
}

void SyncClient::AddSubscription(const std::string& topic) {
  if (auto error = transport_->Subscribe(topic)) {
    log::Error("<SyncClient> error subscribing to topic:", {{"topic", topic}, {"error", error}});
  }
}

void SyncClient::RemoveSubscription(const std::string& topic) {
  if (auto error = transport_->Unsubscribe(topic)) {
    log::Error("<SyncClient> error unsubscribing from topic:",
               {{"topic", topic}, {"error", error}});
  }
}

common::Result<ZentMessage> SyncClient::SendZent(const std::string& request_topic,
                                                 const ZentMessage& request, int timeout_sec,
                                                 std::stop_token stop) {
  return Request(request_topic, request, "", "", "", timeout_sec, false, stop);
}

common::Result<ZentMessage> SyncClient::SendZentWithTopicResponse(
    const std::string& request_topic, const ZentMessage& request, const std::string& response_topic,
    const std::string& response_service, const std::string& response_type, int timeout_sec) {
  return Request(request_topic, request, response_topic, response_service, response_type,
                 timeout_sec, false);
}

common::Result<ZentMessage> SyncClient::SendReqRespZent(const std::string& request_topic,
                                                        const std::string& response_topic,
                                                        const ZentMessage& request, int timeout_sec,
                                                        bool auto_subscribe) {
  return Request(request_topic, request, response_topic, "", "", timeout_sec, auto_subscribe);
}

common::Result<ZentMessage> SyncClient::Request(const std::string& request_topic,
                                                const ZentMessage& request,
                                                const std::string& response_topic,
                                                const std::string& response_service,
                                                const std::string& response_type, int timeout_sec,
                                                bool auto_subscribe, const std::stop_token& stop) {
  const std::chrono::seconds timeout(timeout_sec < 0 ? 0 : timeout_sec);
  ZentMessage outgoing = request;

  // The answer is the envelope on the response topic with the expected service and type, or the
  // one that names the request's id. An empty id would match every envelope without one.
  const std::string uid = outgoing.UID;
  auto is_answer = [uid, response_topic, response_service, response_type](
                       const std::string& topic, const Address&, const ZentMessage* msg) {
    if (msg == nullptr) return false;
    const bool by_topic =
        msg->Type == response_type && msg->Service == response_service && topic == response_topic;
    return by_topic || (!uid.empty() && msg->CorrelationID == uid);
  };

  // The queue is registered before publishing, so an answer that comes at once is not missed.
  // The transport applies the match on its own thread: every other message on the bus would
  // otherwise wake this request's listener for nothing.
  MessageCh ch = NewMessageCh(kRequestQueueSize);
  const std::string name = NewUUID();
  transport_->RegisterChannelWithFilterFunc(name, ch, is_answer);

  HandOver hand_over(*clock_);
  std::thread listener([&, ch] {
    log::Debug("<SyncClient> Msg listener is started");
    while (auto message = ch->Take()) {
      if (!is_answer(message->Topic, *message->Addr, message->Payload.get())) continue;
      hand_over.Offer(*message->Payload, timeout);
      return;
    }
  });

  // Every way out: close the queue first (a put into a closed queue fails at once, so the
  // transport never waits on a queue nobody reads any more, not even while the unsubscription
  // below waits for the broker), then unsubscribe (automatic subscription only) and unregister.
  auto finish = [&] {
    hand_over.Abandon();
    ch->Close();
    if (auto_subscribe && !response_topic.empty() && !IsKept(response_topic)) {
      if (auto error = transport_->Unsubscribe(response_topic)) {
        log::Error("<SyncClient> error unsubscribing from topic:",
                   {{"topic", response_topic}, {"error", error}});
      }
    }
    transport_->UnregisterChannel(name);
    listener.join();
  };
  struct Finally {
    decltype(finish)& run;
    ~Finally() { run(); }
  } finally{finish};

  if (!global_prefix_.empty()) transport_->SetGlobalTopicPrefix(global_prefix_);

  if (!response_topic.empty()) {
    if (auto error = transport_->Subscribe(response_topic)) {
      log::Error("<SyncClient> error subscribing to topic:",
                 {{"topic", response_topic}, {"error", error}});
      if (!auto_subscribe) {
        return common::Error(std::string(kSubscriptionFailed));
      }
    }
  }

  if (auto error = transport_->PublishToTopic(request_topic, outgoing)) {
    log::Error("<SyncClient> error publishing to topic:",
               {{"topic", request_topic}, {"error", error}});
    return common::Error(std::string(kPublishingFailed));
  }

  // The wait ends on an abort of the client or on the caller's own stop, whichever comes first.
  std::stop_source cut_short;
  std::stop_callback on_abort(abort_.get_token(), [&cut_short] { cut_short.request_stop(); });
  std::stop_callback on_stop(stop, [&cut_short] { cut_short.request_stop(); });
  auto answer = hand_over.Take(timeout, cut_short.get_token());
  if (!answer && cut_short.stop_requested()) return common::Error(std::string(kRequestAborted));
  if (!answer) {
    log::Info(fmt::format("<SyncClient> No response from queue for {}", timeout_sec));
    return common::Error(std::string(kRequestTimedOut));
  }
  return std::move(*answer);
}

}  // namespace vlbodvar::bus::transport
