#include "ctl/exchange.h"

#include <algorithm>

#include "bus/uuid.h"

namespace vlbodvar::ctl {
namespace {

// The longest single wait on the queue: the deadline itself is kept on the clock.
constexpr auto kExchangePollSlice = std::chrono::milliseconds(20);
// Answers kept for the verdict. Progress events are shown as they come but never kept (a run
// has two per change), and a flood with our correlation id cannot grow the list further.
constexpr size_t kExchangeKeptAnswers = 4096;

// Whether `latest` finishes the request.
bool ExchangeDone(Collect collect, const bus::ZentMessage& latest) {
  switch (collect) {
    case Collect::kFirstAnswer:
      return true;
    case Collect::kDiscovery:
      return false;  // ends with the grace period
    case Collect::kUpdateRun:
      return latest.Type != kUpdateReportType && latest.Type != kUpdateProgressType;
    case Collect::kAppOperation:
      return latest.Type == kAppReportType || latest.Type == kAppErrorReportType ||
             latest.Type == kErrorReportType;
  }
  return true;
}

}  // namespace

// A software update's progress names the request it belongs to in its properties, not as a
// correlation: peers that wait for the answer to their request never mistake one for it.
bool IsProgressOf(const bus::ZentMessage& message, const std::string& uid) {
  if (message.Type != kUpdateProgressType || !message.Properties) return false;
  auto it = message.Properties->find(kProgressRequestProperty);
  return it != message.Properties->end() && it->second == uid;
}

std::string PrivateResponseTopic(const std::string& id) {
  return "pt:j1/mt:rsp/rt:app/rn:vlbctl/ad:" + id;
}

ExchangeResult Exchange(bus::transport::Transport& transport, const common::Clock& clock,
                        Request request, const std::string& response_topic,
                        common::Duration timeout,
                        const std::function<void(const bus::ZentMessage&)>& on_answer,
                        const std::atomic<bool>* interrupted) {
  ExchangeResult result;
  request.message.ResponseToTopic = response_topic;
  const std::string uid = request.message.UID;

  // The queue and the subscriptions come first, so no answer can arrive unseen.
  const std::string queue_name = "vlbctl-" + uid;
  auto queue = bus::transport::NewMessageCh(64);
  transport.RegisterChannel(queue_name, queue);
  struct Unregister {
    bus::transport::Transport& transport;
    const std::string& name;
    bus::transport::MessageCh queue;
    ~Unregister() {
      transport.UnregisterChannel(name);
      queue->Close();
    }
  } unregister{transport, queue_name, queue};

  std::vector<std::string> topics{response_topic};
  if (request.watch_event_topic) topics.push_back(kEventTopic);
  for (const std::string& topic : topics) {
    if (common::Error e = transport.Subscribe(topic)) {
      result.error = common::Wrapf(e, "cannot subscribe to {}", topic);
      return result;
    }
  }
  // The time counts from the request on.
  auto deadline = clock.Monotonic() + timeout;
  if (common::Error e = transport.PublishToTopic(request.topic, request.message)) {
    result.error = common::Wrapf(e, "cannot publish to {}", request.topic);
    return result;
  }

  while (clock.Monotonic() < deadline) {
    if (interrupted != nullptr && interrupted->load()) {
      result.interrupted = true;
      return result;
    }
    const auto left = deadline - clock.Monotonic();
    auto message = queue->Take(std::min<common::Duration>(left, kExchangePollSlice));
    if (!message || !message->Payload) continue;
    const bus::ZentMessage& answer = *message->Payload;
    if (answer.CorrelationID != uid && !IsProgressOf(answer, uid)) continue;
    if (answer.Type != kUpdateProgressType && result.answers.size() < kExchangeKeptAnswers) {
      result.answers.push_back(answer);
    }
    if (on_answer) on_answer(answer);
    if (request.collect == Collect::kDiscovery) {
      // Other apps answer too: listen a little longer, within the timeout.
      deadline = std::min(deadline, clock.Monotonic() + kDiscoveryGrace);
      continue;
    }
    if (ExchangeDone(request.collect, answer)) {
      result.complete = true;
      return result;
    }
  }
  result.complete = request.collect == Collect::kDiscovery && !result.answers.empty();
  return result;
}

}  // namespace vlbodvar::ctl
