/*
 * Reads messages from a bounded queue registered with the transport, using a pool of worker
 * threads. Each message is offered to every routing whose voters all agree, and each handler reply
 * is published to the request's respond-to topic or to the reply's own address. Start registers
 * the queue together with a filter (Select), which runs the voters before anything is queued and
 * handles messages taken only by on-receipt routings directly on the transport thread. Stop
 * unregisters the channel, closes the queue and joins the workers. One mutex serialises Start,
 * Stop, WithOptions and destruction.
 */
#include "framework/router/router.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/bounded_queue.h"
#include "common/stack_trace.h"
#include "log/logger.h"

namespace vlbodvar::framework::router {
namespace {

// Returns empty text for a null address, so log fields can be filled even when a message carries
// no address.
std::string AddressText(const std::shared_ptr<const bus::Address>& address) {
  if (!address) return {};
  bus::Address copy = *address;
  return copy.Serialize();
}

// If serialising fails, the failure's message is logged in place of the JSON.
std::string EnvelopeText(const bus::ZentMessage& envelope) {
  auto json = envelope.SerializeToJson();
  return json.ok() ? json.value() : json.error().Message();
}

class MessageRouter final : public Router {
 public:
  MessageRouter(std::shared_ptr<bus::transport::Transport> transport, std::string channel_id,
                std::vector<Routing> routings, common::ClockPtr clock)
      : channel_id_(std::move(channel_id)),
        routing_(std::move(routings)),
        transport_(std::move(transport)),
        clock_(common::OrSystemClock(std::move(clock))) {}

  ~MessageRouter() override {
    std::lock_guard lock(lock_);
    if (running_) StopLocked();
  }

  common::Error Start() override {
    std::lock_guard lock(lock_);
    if (running_) return common::Error(std::string(kAlreadyRunning));
    // Snapshot of the settings for this run. Workers read active_ without the lock, so later
    // WithOptions calls change only cfg_.
    active_ = cfg_;
    // A fresh flag and queue are made for each run. Each worker captures its own references to
    // them instead of reading the members.
    stopping_ = std::make_shared<std::atomic<bool>>(false);
    queue_ = std::make_shared<common::BoundedQueue<Message>>(active_.buffer);
    transport_->RegisterChannelWithFilterFunc(
        channel_id_, queue_,
        [this](const std::string& topic, const bus::Address& address,
               const bus::ZentMessage* envelope) { return Select(topic, address, envelope); });
    // A concurrency of zero or less still starts one worker. A concurrency of 5 starts five.
    const int workers = active_.concurrency > 0 ? active_.concurrency : 1;
    for (int i = 0; i < workers; ++i) {
      workers_.emplace_back(
          [this, queue = queue_, stopping = stopping_] { Work(*queue, *stopping); });
    }
    running_ = true;
    return {};
  }

  common::Error Stop() override {
    std::lock_guard lock(lock_);
    if (!running_) return common::Error(std::string(kNotRunning));
    StopLocked();
    return {};
  }

  Router& WithOptions(std::vector<Option> options) override {
    std::lock_guard lock(lock_);
    // Options apply to cfg_ in order, so a later option overrides an earlier one for the same
    // field.
    for (const auto& option : options) option(cfg_);
    return *this;
  }

 private:
  void StopLocked() {
    // No new messages arrive once the queue is unregistered; what is still queued is dropped.
    transport_->UnregisterChannel(channel_id_);
    // The flag is set before the queue closes, so a worker that still takes a queued message drops
    // it instead of handling it.
    stopping_->store(true);
    queue_->Close();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    queue_.reset();
    running_ = false;
  }

  // Whether the workers get the message. The transport asks before queueing it, so a message
  // meant for another consumer wakes no worker here. A message that only on-receipt routings
  // take is handled here and now. The workers ask the voters again; a voter that throws lets the
  // message through, so that the worker reports the failure.
  bool Select(const std::string& topic, const bus::Address& address,
              const bus::ZentMessage* envelope) {
    // Without an envelope there is nothing to vote on, so nothing is queued.
    if (envelope == nullptr) return false;
    Message view;
    view.Topic = topic;
    // Borrowed for the call only; nothing keeps them.
    view.Addr =
        std::shared_ptr<const bus::Address>(std::shared_ptr<const bus::Address>(), &address);
    view.Payload = std::shared_ptr<const bus::ZentMessage>(
        std::shared_ptr<const bus::ZentMessage>(), envelope);
    // on_receipt stays true only while every matching routing is on-receipt. If routing A
    // (on-receipt) and routing B (not on-receipt) both match, it becomes false and the message is
    // queued for the workers.
    bool wanted = false;
    bool on_receipt = true;
    try {
      for (const Routing& routing : routing_) {
        // all_of over an empty voter list is true, so a routing with no voters takes every
        // message.
        if (std::all_of(routing.voters.begin(), routing.voters.end(),
                        [&](const MessageVoterPtr& voter) { return voter->Vote(view); })) {
          wanted = true;
          on_receipt = on_receipt && routing.on_receipt;
        }
      }
    } catch (...) {
      return true;
    }
    if (!wanted) return false;
    // While the router is stopping, a wanted message is returned to the transport for queueing
    // rather than handled here.
    if (!on_receipt || stopping_->load()) return true;
    // The handler may keep what it is given: it gets its own copies.
    Message message;
    message.Topic = topic;
    message.Addr = std::make_shared<const bus::Address>(address);
    message.Payload = std::make_shared<const bus::ZentMessage>(*envelope);
    // Process asks each routing's voters again, so only matching routings handle the message.
    // Returning false keeps it out of the queue.
    for (const Routing& routing : routing_) Process(message, routing);
    return false;
  }

  void Work(common::BoundedQueue<Message>& queue, const std::atomic<bool>& stopping) {
    while (true) {
      std::optional<Message> message = queue.Take();
      // An empty take means the queue was closed. Once stopping is set, anything still queued is
      // dropped.
      if (!message || stopping.load()) return;
      if (!message->Payload) continue;
      // Every routing sees the message, so several handlers can each handle it and publish a
      // reply.
      for (const Routing& routing : routing_) Process(*message, routing);
    }
  }

  void Process(const Message& message, const Routing& routing) {
    try {
      for (const auto& voter : routing.voters) {
        // The first refusing voter ends this routing, and later voters are not asked.
        if (!voter->Vote(message)) return;
      }
      // Only Handle is timed; publishing the reply is not included in the duration.
      const auto started = clock_->Monotonic();
      std::optional<Message> reply = routing.handler->Handle(message);
      const auto duration = clock_->Monotonic() - started;
      if (reply) Publish(message, *reply);
      if (active_.statsCallback) active_.statsCallback(Stats{message, reply, duration});
    } catch (...) {
      const std::string failure = common::DescribeException(std::current_exception());
      log::Error(
          fmt::format("message router: panic occurred while processing message: {}", failure),
          {{"topic", AddressText(message.Addr)},
           {"service", message.Payload->Service},
           {"type", message.Payload->Type},
           {"stack", common::StackTrace()}});
      // An exception from the panic callback is logged and swallowed, so it cannot leave the
      // worker thread or the transport's call.
      if (active_.panicCallback) {
        try {
          active_.panicCallback(message, failure);
        } catch (...) {
          log::Error("message router: panic callback failed",
                     {{"error", common::DescribeException(std::current_exception())}});
        }
      }
    }
  }

  void Publish(const Message& request, const Message& reply) {
    std::optional<bus::Address> address = ResponseAddress(request, reply);
    if (!address) return;
    bus::ZentMessage envelope = *reply.Payload;
    // The reply is a copy, so filling an empty CorrelationID with the request's UID leaves the
    // handler's message untouched.
    if (envelope.CorrelationID.empty()) envelope.CorrelationID = request.Payload->UID;
    common::Error err = transport_->Publish(*address, envelope);
    // A failed publish is only logged; the message still counts as handled.
    if (err) {
      log::Error("failed to publish response", {{"error", err},
                                                {"topic", AddressText(reply.Addr)},
                                                {"message", EnvelopeText(envelope)}});
    }
  }

  // A non-empty ResponseToTopic on the request takes precedence over the reply's address. If it
  // does not parse, nothing is published and there is no fallback. With an empty ResponseToTopic
  // and a null reply address, nothing is published either.
  std::optional<bus::Address> ResponseAddress(const Message& request, const Message& reply) const {
    std::optional<bus::Address> address;
    const std::string& resp_to = request.Payload->ResponseToTopic;
    if (!resp_to.empty()) {
      auto parsed = bus::NewAddressFromString(resp_to);
      if (!parsed.ok()) {
        log::Error("failed to parse respond to topic address",
                   {{"error", parsed.error()},
                    {"topic", AddressText(request.Addr)},
                    {"message", EnvelopeText(*request.Payload)}});
        return std::nullopt;
      }
      address = std::move(parsed.value());
    } else if (reply.Addr) {
      address = *reply.Addr;
    } else {
      return std::nullopt;
    }
    // The request's global prefix overrides the prefix of whichever address was chosen.
    if (active_.preserveGlobalPrefix && request.Addr) {
      address->GlobalPrefix = request.Addr->GlobalPrefix;
    }
    return address;
  }

  // Settings edited by WithOptions under lock_.
  Config cfg_;
  // The settings the running workers use; copied from cfg_ at Start.
  Config active_;
  const std::string channel_id_;
  const std::vector<Routing> routing_;
  const std::shared_ptr<bus::transport::Transport> transport_;
  const common::ClockPtr clock_;
  std::mutex lock_;
  std::vector<std::thread> workers_;
  std::shared_ptr<common::BoundedQueue<Message>> queue_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  bool running_ = false;
};

}  // namespace

std::unique_ptr<Router> NewRouter(std::shared_ptr<bus::transport::Transport> transport,
                                  std::string channel_id, std::vector<Routing> routings,
                                  common::ClockPtr clock) {
  return std::make_unique<MessageRouter>(std::move(transport), std::move(channel_id),
                                         std::move(routings), std::move(clock));
}

}  // namespace vlbodvar::framework::router
