/*
 * Builds the router's message voters and handlers. A voter matches one field of a message.
 * NewMessageHandler applies its options to one settings record and wraps a processor in
 * DefaultMessageHandler. That handler's Handle optionally takes the locker, runs the processor and
 * turns the outcome into a reply message: the processor's own reply, a success report when asked
 * for, or an error report addressed back as an event.
 */
#include <utility>

#include "framework/router/router.h"
#include "log/logger.h"

namespace vlbodvar::framework::router {
namespace {

// Matches when the getter's text equals `expected` exactly. The getters below yield empty text for
// a missing payload or address, so an empty `expected` also matches such messages; ForType("")
// matches a message without a payload, for example.
class FieldVoter final : public MessageVoter {
 public:
  using Getter = std::string (*)(const Message&);
  FieldVoter(Getter get, std::string expected) : get_(get), expected_(std::move(expected)) {}
  bool Vote(const Message& message) const override { return get_(message) == expected_; }

 private:
  Getter get_;
  std::string expected_;
};

// Properties naming the command a report answers.
bus::Props CommandProps(const Message& request) {
  // Reads the request's payload without a check, so the message must carry one; the three keys
  // copy the command's topic, service and type into the report.
  bus::Props props;
  props["cmd_topic"] = request.Topic;
  props["cmd_service"] = request.Payload->Service;
  props["cmd_type"] = request.Payload->Type;
  return props;
}

class DefaultMessageHandler final : public MessageHandler {
 public:
  explicit DefaultMessageHandler(MessageHandlerSettings settings)
      : settings_(std::move(settings)) {}

  // With a locker, the processor runs only when Lock returns no error. On a refusal, the locker's
  // own error is dropped and the error path reports the kLockerRefused text instead.
  std::optional<Message> Handle(const Message& message) override {
    if (settings_.locker) {
      if (settings_.locker->Lock(message)) {
        return OnError(message, common::Error(std::string(kLockerRefused)));
      }
      // Built only after a successful Lock, so Unlock runs on every way out of Run, an exception
      // included, and never for a refused lock.
      struct Unlocker {
        internal::locker::Locker& locker;
        ~Unlocker() { locker.Unlock(); }
      } unlock{*settings_.locker};
      return Run(message);
    }
    return Run(message);
  }

 private:
  std::optional<Message> Run(const Message& message) {
    ProcessResult result = settings_.processor->Process(message);
    // A processor error takes precedence over any reply returned alongside it.
    if (result.error) return OnError(message, result.error);
    return OnReply(message, std::move(result.reply));
  }

  bus::Address ReplyBase(const Message& message) const {
    // A configured default address wins over the message's own; without either, the reply is built
    // from an empty address.
    if (settings_.defaultAddress) return ReplyAddress(*settings_.defaultAddress);
    return message.Addr ? ReplyAddress(*message.Addr) : ReplyAddress(bus::Address{});
  }

  static Message Reply(bus::Address address, bus::ZentMessage envelope) {
    Message reply;
    // The topic is the serialized reply address, so the topic and Addr agree.
    reply.Topic = address.Serialize();
    reply.Addr = std::make_shared<const bus::Address>(std::move(address));
    reply.Payload = std::make_shared<const bus::ZentMessage>(std::move(envelope));
    return reply;
  }

  // Order of choice: the processor's reply first; otherwise nothing unless confirmSuccess is set;
  // then an evt.success.report with a null value, the request's service and the command
  // properties.
  std::optional<Message> OnReply(const Message& message, std::optional<bus::ZentMessage> reply) {
    bus::Address address = ReplyBase(message);
    if (reply) return Reply(std::move(address), std::move(*reply));
    if (!settings_.confirmSuccess) return std::nullopt;
    const bus::ZentMessage& request = *message.Payload;
    return Reply(
        std::move(address),
        bus::NewMessage("evt.success.report", request.Service, std::string(bus::kValueTypeNull),
                        std::monostate{}, CommandProps(message), std::nullopt, &request));
  }

  // Logs every failure, even with silentErrors set; that setting only suppresses the report sent
  // back.
  std::optional<Message> OnError(const Message& message, const common::Error& error) {
    const bus::ZentMessage& request = *message.Payload;
    log::Error("handler failed to process incoming message", {{"error", error},
                                                              {"topic", message.Topic},
                                                              {"service", request.Service},
                                                              {"type", request.Type}});
    if (settings_.silentErrors) return std::nullopt;

    bus::Address address = ReplyBase(message);
    bus::Props props = CommandProps(message);
    // The error's own text travels in the "msg" property, while the report's value stays a fixed
    // string.
    props["msg"] = error.Message();
    bus::ZentMessage report =
        bus::NewMessage("evt.error.report", request.Service, std::string(bus::kValueTypeString),
                        std::string("failed to process incoming message"), std::move(props),
                        std::nullopt, &request);
    // Device resources persist their events; an error report is not worth keeping.
    if (address.ResourceType == "dev" && !report.Storage) {
      // Applied only when the reply goes to a "dev" resource and the report has no storage setting
      // of its own yet.
      report.WithStorageStrategy(std::string(bus::kStorageStrategySkip), "");
    }
    return Reply(std::move(address), std::move(report));
  }

  MessageHandlerSettings settings_;
};

}  // namespace

MessageVoterPtr ForService(std::string service) {
  // The getters are captureless lambdas, which convert to the plain function pointer that
  // FieldVoter stores.
  return std::make_shared<FieldVoter>(
      [](const Message& m) { return m.Payload ? m.Payload->Service : std::string(); },
      std::move(service));
}

MessageVoterPtr ForType(std::string type) {
  return std::make_shared<FieldVoter>(
      [](const Message& m) { return m.Payload ? m.Payload->Type : std::string(); },
      std::move(type));
}

MessageVoterPtr ForTopic(std::string topic) {
  return std::make_shared<FieldVoter>([](const Message& m) { return m.Topic; }, std::move(topic));
}

MessageVoterPtr ForResourceType(std::string resource_type) {
  return std::make_shared<FieldVoter>(
      [](const Message& m) { return m.Addr ? m.Addr->ResourceType : std::string(); },
      std::move(resource_type));
}

MessageVoterPtr VoterFn(std::function<bool(const Message&)> fn) {
  return std::make_shared<MessageVoterFn>(std::move(fn));
}

MessageProcessorPtr ProcessorFn(std::function<ProcessResult(const Message&)> fn) {
  return std::make_shared<MessageProcessorFn>(std::move(fn));
}

MessageHandlerOption WithSilentErrors() {
  return [](MessageHandlerSettings& s) { s.silentErrors = true; };
}

MessageHandlerOption WithConfirmSuccess() {
  return [](MessageHandlerSettings& s) { s.confirmSuccess = true; };
}

MessageHandlerOption WithDefaultAddress(bus::Address address) {
  return [address = std::move(address)](MessageHandlerSettings& s) { s.defaultAddress = address; };
}

MessageHandlerOption WithLocker(std::shared_ptr<internal::locker::Locker> locker) {
  return [locker = std::move(locker)](MessageHandlerSettings& s) { s.locker = locker; };
}

MessageHandlerPtr NewMessageHandler(MessageProcessorPtr processor,
                                    std::vector<MessageHandlerOption> options) {
  MessageHandlerSettings settings;
  settings.processor = std::move(processor);
  // Options run in order on one settings record, so a later option setting the same field replaces
  // an earlier one; two WithDefaultAddress options leave the last address.
  for (const auto& option : options) option(settings);
  return std::make_shared<DefaultMessageHandler>(std::move(settings));
}

std::vector<Routing> Combine(std::initializer_list<std::vector<Routing>> lists) {
  std::vector<Routing> all;
  // Concatenates the lists in the order given, keeping any duplicates.
  for (const auto& list : lists) all.insert(all.end(), list.begin(), list.end());
  return all;
}

bus::Address ReplyAddress(const bus::Address& base) {
  bus::Address reply;
  reply.PayloadType = base.PayloadType;
  // Keeps the payload type and the resource and service parts of `base` but forces the message
  // type to "evt", so a command address becomes the event address of the same resource and
  // service; other fields keep their defaults.
  reply.MsgType = "evt";
  reply.ResourceType = base.ResourceType;
  reply.ResourceName = base.ResourceName;
  reply.ResourceAddress = base.ResourceAddress;
  reply.ServiceName = base.ServiceName;
  reply.ServiceAddress = base.ServiceAddress;
  return reply;
}

}  // namespace vlbodvar::framework::router
