// Inbound queues: the registry of named queues and the dispatch of each received message to
// every interested queue.

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "bus/transport/mqtt_transport_impl.h"
#include "bus/transport/payload_limits.h"
#include "log/logger.h"

namespace vlbodvar::bus::transport {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registry

void MqttTransport::Impl::SetMessageHandler(MessageHandler handler) {
  // The handler is wrapped in a shared_ptr to const so that Dispatch can copy the pointer under
  // the registry lock and then call it with no lock held. An empty handler becomes null, and
  // Dispatch reads null as "no handler".
  auto shared = handler ? std::make_shared<const MessageHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(registry_mutex_);
  msg_handler_ = std::move(shared);
}

// The registry is copy-on-write. A new list is built from the current one and swapped in, so a
// Dispatch still holding an older snapshot iterates its own list untouched. lower_bound keeps the
// list sorted by name: registering "b" into ["a","c"] inserts it between them, and registering "a"
// again puts the new channel into the old one's slot.
void MqttTransport::Impl::Register(const std::string& name, MessageCh ch,
                                   std::optional<ZentFilter> filter, FilterFunc filter_func) {
  auto channel = std::make_shared<Channel>();
  channel->name = name;
  channel->ch = std::move(ch);
  channel->filter = std::move(filter);
  channel->filter_func = std::move(filter_func);
  std::shared_ptr<Channel> replaced;
  {
    std::lock_guard lock(registry_mutex_);
    auto list = std::make_shared<ChannelList>(*channels_);
    auto at = std::lower_bound(list->begin(), list->end(), name,
                               [](const auto& c, const std::string& n) { return c->name < n; });
    if (at != list->end() && (*at)->name == name) {
      replaced = std::exchange(*at, std::move(channel));
    } else {
      list->insert(at, std::move(channel));
    }
    channels_ = std::move(list);
  }
  // Retire may wait on offer_mutex while Offer blocks on a full queue for up to the receive
  // timeout. It runs after registry_mutex_ is released so that the snapshot step of Dispatch and
  // other registrations are not stalled for that long.
  if (replaced) Retire(*replaced);
}

void MqttTransport::Impl::Unregister(const std::string& name) {
  std::shared_ptr<Channel> removed;
  {
    std::lock_guard lock(registry_mutex_);
    auto list = std::make_shared<ChannelList>(*channels_);
    auto at =
        std::find_if(list->begin(), list->end(), [&](const auto& c) { return c->name == name; });
    // An unknown name returns here, so the copied list is discarded and channels_ is left as it
    // was.
    if (at == list->end()) return;
    removed = std::move(*at);
    list->erase(at);
    channels_ = std::move(list);
  }
  Retire(*removed);
}

// Waits for an offer in progress into this queue (if any); no later offer reaches it.
void MqttTransport::Impl::Retire(Channel& channel) {
  std::lock_guard lock(channel.offer_mutex);
  // A Dispatch snapshot taken earlier may still list this channel. Offer reads this flag under
  // offer_mutex, and the flag is what keeps that snapshot from putting into the queue.
  channel.removed = true;
}

size_t MqttTransport::Impl::ChannelCount() const {
  std::lock_guard lock(registry_mutex_);
  return channels_->size();
}

// ---------------------------------------------------------------------------------------------
// Dispatch

void MqttTransport::Impl::OnMessage(struct mosquitto*, void* self,
                                    const struct mosquitto_message* m) {
  // A failure while reading or handing out one message must not end the client's thread.
  try {
    // `self` is the Impl pointer given to mosquitto_new as user data.
    static_cast<Impl*>(self)->Dispatch(m);
  } catch (const std::exception& e) {
    log::Error("<MqttAd> onMessage CRASHED with error :", {{"error", e.what()}});
  } catch (...) {
    log::Error("<MqttAd> onMessage CRASHED with error :", {{"error", "unknown exception"}});
  }
}

void MqttTransport::Impl::Dispatch(const struct mosquitto_message* m) {
  // A null topic or a null payload is read as empty instead of being dereferenced.
  const char* raw_topic = m->topic != nullptr ? m->topic : "";
  const std::string_view payload(static_cast<const char*>(m->payload),
                                 m->payload != nullptr ? static_cast<size_t>(m->payloadlen) : 0);
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace(std::string("<MqttAd> New msg from TOPIC: ") + raw_topic);
  }
  // The wire size is checked before any parsing or decompression. The inflated size of "j1c1"
  // payloads is bounded separately in ReadEnvelope.
  if (payload.size() > kMaxWirePayload) {
    log::Warn("<MqttAd> Message dropped: payload too large",
              {{"topic", raw_topic}, {"size", payload.size()}, {"limit", kMaxWirePayload}});
    return;
  }

  Message message;
  message.Topic = raw_topic;
  // With a prefix set, the prefix is stripped before the address is parsed. Filters, the handler
  // and the queues all see the stripped topic.
  if (has_global_prefix_.load(std::memory_order_relaxed)) {
    message.Topic = DetachGlobalPrefixFromTopic(message.Topic).second;
  }
  auto parsed = NewAddressFromString(message.Topic);
  if (!parsed.ok()) {
    log::Error("<MqttAd> Error processing address :", {{"error", parsed.error()}});
    return;
  }
  message.Addr = std::make_shared<const Address>(std::move(parsed).value());

  // One snapshot of the registry per message; no registry lock is held while queues are offered.
  std::shared_ptr<const ChannelList> channels;
  std::shared_ptr<const MessageHandler> handler;
  {
    std::lock_guard lock(registry_mutex_);
    channels = channels_;
    handler = msg_handler_;
  }

  const std::string& payload_type = message.Addr->PayloadType;
  // Only "j1" and "j1c1" are decoded. Any other payload type leaves Payload null and carries the
  // bytes in RawPayload, so filters and the handler receive a null envelope.
  if (payload_type == "j1" || payload_type == "j1c1") {
    message.Payload = ReadEnvelope(message.Topic, payload_type, payload, handler != nullptr);
    if (!message.Payload) return;
  } else {
    if (log::Enabled(log::Level::kTrace)) {
      log::Trace("<MqttAd> Unknown binary payload :" + payload_type);
    }
    message.RawPayload = std::string(payload);
  }

  // The handler runs before any queue, on the loop thread, and receives the original wire bytes,
  // still compressed for "j1c1".
  if (handler) (*handler)(message.Topic, *message.Addr, message.Payload.get(), payload);
  Offer(*channels, message);
}

// Returns null when the message must be dropped. A payload over the inflated limit is dropped with
// a warning. An envelope that was read with an error goes out only when no handler is set; with a
// handler it is dropped. A read that yields no envelope is always dropped.
std::shared_ptr<const ZentMessage> MqttTransport::Impl::ReadEnvelope(
    const std::string& topic, const std::string& payload_type, std::string_view payload,
    bool has_handler) {
  ReadResult read;
  if (payload_type == "j1") {
    read = NewMessageFromBytes(payload);
  } else {
    bool over_limit = false;
    auto plain = compressor_.Decompress(payload, kMaxInflatedPayload, &over_limit);
    if (over_limit) {
      log::Warn("<MqttAd> Message dropped: inflated payload too large",
                {{"topic", topic}, {"size", payload.size()}, {"limit", kMaxInflatedPayload}});
      return nullptr;
    }
    if (plain.ok()) {
      read = NewMessageFromBytes(plain.value());
    } else {
      read.error = plain.error();
    }
  }
  // A read that yields neither an envelope nor an error is turned into an error, so the check
  // below drops it.
  if (!read.message && !read.error) read.error = common::Error("no envelope in payload");
  // An envelope read with a problem still goes out, unless a direct handler wants strict input.
  if (read.error && (!read.message || has_handler)) {
    if (log::Enabled(log::Level::kTrace)) log::Trace(std::string(payload));
    log::Error("<MqttAd> Error processing payload :", {{"error", read.error}});
    return nullptr;
  }
  return std::make_shared<const ZentMessage>(std::move(*read.message));
}

// The channel's offer_mutex is held across Put, which is what makes Retire wait for an offer in
// progress. A Put that fails on a closed queue is silent; any other failure is logged. The log
// shows the timeout in whole seconds, so 10000 ms shows as 10 and 500 ms shows as 0.
void MqttTransport::Impl::Offer(const ChannelList& channels, const Message& message) {
  const milliseconds timeout(receive_ch_timeout_ms_.load(std::memory_order_relaxed));
  for (const auto& channel : channels) {
    std::lock_guard lock(channel->offer_mutex);
    if (channel->removed) continue;
    if (!Interested(*channel, message.Topic, *message.Addr, message.Payload.get())) continue;
    if (channel->ch->Put(message, timeout)) continue;
    if (channel->ch->Closed()) continue;
    log::Info(fmt::format("<MqttAd> Channel is not read for {}",
                          std::chrono::duration_cast<seconds>(timeout).count()),
              {{"channel", channel->name}});
  }
}

// A filter function takes precedence over a ZentFilter, and a function that throws counts as not
// interested. With a ZentFilter, the route must include the topic. A raw payload then passes on
// the topic alone; an envelope must also match Service and Type, where "*" matches anything. A
// channel with no filter receives every message.
bool MqttTransport::Impl::Interested(const Channel& channel, const std::string& topic,
                                     const Address& addr, const ZentMessage* msg) {
  if (channel.filter_func) {
    try {
      return channel.filter_func(topic, addr, msg);
    } catch (const std::exception& e) {
      log::Error("<MqttAd> Filter CRASHED with error :", {{"error", e.what()}});
    } catch (...) {
      log::Error("<MqttAd> Filter CRASHED with error :", {{"error", "unknown exception"}});
    }
    return false;
  }
  if (channel.filter) {
    const ZentFilter& filter = *channel.filter;
    if (!RouteIncludesTopic(filter.Topic, topic)) return false;
    if (msg == nullptr) return true;
    return (filter.Service == "*" || filter.Service == msg->Service) &&
           (filter.Interface == "*" || filter.Interface == msg->Type);
  }
  return true;
}

}  // namespace vlbodvar::bus::transport
