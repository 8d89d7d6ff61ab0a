#pragma once

// The message router: worker threads read one inbound queue of the transport, offer every
// message to a list of routings (voters + handler) and publish the handlers' replies.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/address.h"
#include "bus/message.h"
#include "bus/transport/transport.h"
#include "bus/zent_message.h"
#include "common/clock.h"
#include "common/error.h"
#include "internal/locker/locker.h"

namespace vlbodvar::framework::router {

using bus::Message;

// ---- voters -------------------------------------------------------------------------------

// Says whether a message is meant for a routing.
class MessageVoter {
 public:
  virtual ~MessageVoter() = default;
  virtual bool Vote(const Message& message) const = 0;
};
using MessageVoterPtr = std::shared_ptr<const MessageVoter>;

// A plain function used as a voter.
class MessageVoterFn final : public MessageVoter {
 public:
  explicit MessageVoterFn(std::function<bool(const Message&)> fn) : fn_(std::move(fn)) {}
  bool Vote(const Message& message) const override { return fn_(message); }

 private:
  std::function<bool(const Message&)> fn_;
};

// The envelope's Service equals `service`.
MessageVoterPtr ForService(std::string service);
// The envelope's Type equals `type`.
MessageVoterPtr ForType(std::string type);
// The message's topic equals `topic` (no wildcards).
MessageVoterPtr ForTopic(std::string topic);
// The address's ResourceType equals `resource_type`.
MessageVoterPtr ForResourceType(std::string resource_type);
MessageVoterPtr VoterFn(std::function<bool(const Message&)> fn);

// ---- processors and handlers --------------------------------------------------------------

// What a processor returns: a reply envelope, a failure, or neither.
struct ProcessResult {
  ProcessResult() = default;
  ProcessResult(bus::ZentMessage reply_message)  // NOLINT(google-explicit-constructor)
      : reply(std::move(reply_message)) {}
  ProcessResult(common::Error failure)  // NOLINT(google-explicit-constructor)
      : error(std::move(failure)) {}

  std::optional<bus::ZentMessage> reply;
  common::Error error;
};

class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  virtual ProcessResult Process(const Message& message) = 0;
};
using MessageProcessorPtr = std::shared_ptr<MessageProcessor>;

// A plain function used as a processor.
class MessageProcessorFn final : public MessageProcessor {
 public:
  explicit MessageProcessorFn(std::function<ProcessResult(const Message&)> fn)
      : fn_(std::move(fn)) {}
  ProcessResult Process(const Message& message) override { return fn_(message); }

 private:
  std::function<ProcessResult(const Message&)> fn_;
};
MessageProcessorPtr ProcessorFn(std::function<ProcessResult(const Message&)> fn);

// Turns a request into the reply to publish (topic address + envelope), or none.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual std::optional<Message> Handle(const Message& message) = 0;
};
using MessageHandlerPtr = std::shared_ptr<MessageHandler>;

struct MessageHandlerSettings {
  MessageProcessorPtr processor;
  // Base of the reply address; the request's address when unset.
  std::optional<bus::Address> defaultAddress;
  // No error report is published on failure.
  bool silentErrors = false;
  // A success report is published when the processor returns no reply.
  bool confirmSuccess = false;
  // The program's operation lock, taken around the processor; refusals are reported.
  std::shared_ptr<internal::locker::Locker> locker;
};
using MessageHandlerOption = std::function<void(MessageHandlerSettings&)>;

MessageHandlerOption WithSilentErrors();
MessageHandlerOption WithConfirmSuccess();
MessageHandlerOption WithDefaultAddress(bus::Address address);
MessageHandlerOption WithLocker(std::shared_ptr<internal::locker::Locker> locker);

inline constexpr std::string_view kLockerRefused =
    "another operation is already running, skipping message";

// A handler over `processor` with the options applied in order.
MessageHandlerPtr NewMessageHandler(MessageProcessorPtr processor,
                                    std::vector<MessageHandlerOption> options = {});
template <typename... Options>
MessageHandlerPtr NewMessageHandler(MessageProcessorPtr processor, MessageHandlerOption first,
                                    Options... rest) {
  return NewMessageHandler(std::move(processor),
                           std::vector<MessageHandlerOption>{std::move(first), rest...});
}

// ---- routings -----------------------------------------------------------------------------

struct Routing {
  MessageHandlerPtr handler;
  std::vector<MessageVoterPtr> voters;
  // Handled as the transport hands the message over, on its thread, instead of by a worker:
  // only for handlers that never wait (no I/O, no bus request, no lock that anyone holds
  // across a wait), where the hand-over to a worker costs more than the answer. A message that
  // another routing also takes goes to the workers as usual.
  bool on_receipt = false;

  // The same handler with `voters` asked before the existing ones.
  template <typename... Voters>
  Routing Wrap(Voters... more) const {
    Routing wrapped{handler, {std::move(more)...}, on_receipt};
    wrapped.voters.insert(wrapped.voters.end(), voters.begin(), voters.end());
    return wrapped;
  }
};

template <typename... Voters>
Routing NewRouting(MessageHandlerPtr handler, Voters... voters) {
  return Routing{std::move(handler), std::vector<MessageVoterPtr>{std::move(voters)...}};
}

// The lists concatenated in order.
std::vector<Routing> Combine(std::initializer_list<std::vector<Routing>> lists);

// ---- router -------------------------------------------------------------------------------

struct Stats {
  Message InputMessage;
  std::optional<Message> OutputMessage;
  std::chrono::nanoseconds ProcessingDuration{0};
};

struct Config {
  // Capacity of the router's inbound queue.
  size_t buffer = 10;
  // Number of worker threads.
  int concurrency = 5;
  // Copy the request's global prefix into the reply address.
  bool preserveGlobalPrefix = false;
  // Called after an unexpected failure while handling a message, with its description.
  std::function<void(const Message&, const std::string&)> panicCallback;
  // Called after every handled message.
  std::function<void(const Stats&)> statsCallback;
};
using Option = std::function<void(Config&)>;

class Router {
 public:
  virtual ~Router() = default;
  virtual common::Error Start() = 0;
  // Waits until every worker has finished its current message. Must not be called from a
  // handler running on this router.
  virtual common::Error Stop() = 0;
  // Applies the options to the settings; they take effect at the next Start.
  virtual Router& WithOptions(std::vector<Option> options) = 0;
};

inline constexpr std::string_view kAlreadyRunning =
    "message router: cannot be started as it is already running";
inline constexpr std::string_view kNotRunning =
    "message router: cannot be stopped as it is already not running";

// A stopped router reading the transport queue registered under `channel_id`; handling times
// are measured on `clock` (the system clock when null). Destroying a running router stops it.
std::unique_ptr<Router> NewRouter(std::shared_ptr<bus::transport::Transport> transport,
                                  std::string channel_id, std::vector<Routing> routings,
                                  common::ClockPtr clock = nullptr);

// The reply address derived from `base`: its payload type, message type "evt", its resource
// and service parts, no global prefix.
bus::Address ReplyAddress(const bus::Address& base);

}  // namespace vlbodvar::framework::router
