/*
 * Implements the transport interface entirely in memory, with one mutex guarding the connection
 * flag, subscriptions, registered channels and the list of published messages. Publishing goes
 * through PublishToTopic, which records the message and wakes WaitForSent. Injected messages go
 * the other way, from the test through each channel's filter into its queue. Subscribe only
 * records topics and does not affect which channels Inject reaches. Routing depends only on the
 * filters. FailStart and FailPublishes make Start or every publish return a chosen error.
 */
#pragma once

// An in-process bus for component tests: it records what is published and delivers injected
// messages to the registered queues with the filters the real transport applies. No broker, no
// threads: Inject returns once every interested queue has the message (or refused it).

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bus/address.h"
#include "bus/message.h"
#include "bus/transport/transport.h"
#include "bus/zent_message.h"

namespace vlbodvar::testing {

class FakeBus final : public bus::transport::Transport {
 public:
  // A published message paired with the exact topic string it went to, held by value so later
  // changes to the caller's message do not show here.
  struct Sent {
    std::string topic;
    bus::ZentMessage msg;
  };

  explicit FakeBus(std::string default_source = "vlbodvar")
      : default_source_(std::move(default_source)) {}

  // Transport.
  common::Error Start() override {
    std::lock_guard lock(mutex_);
    // Once FailStart has set an error, every Start returns it and connected_ is left as it was.
    if (start_error_) return start_error_;
    connected_ = true;
    return {};
  }
  void Stop() override {
    std::lock_guard lock(mutex_);
    connected_ = false;
  }
  bool IsConnected() const override {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  common::Error Subscribe(const std::string& topic) override {
    std::lock_guard lock(mutex_);
    // An empty topic is accepted but not recorded.
    if (topic.empty()) return {};
    subscriptions_.insert(topic);
    return {};
  }
  common::Error Unsubscribe(const std::string& topic) override {
    std::lock_guard lock(mutex_);
    subscriptions_.erase(topic);
    return {};
  }
  void UnsubscribeAll() override {
    std::lock_guard lock(mutex_);
    subscriptions_.clear();
  }
  void RegisterChannel(const std::string& name, bus::transport::MessageCh ch) override {
    std::lock_guard lock(mutex_);
    // Registering under an existing name replaces that channel. With neither kind of filter set,
    // the channel is offered every injected message.
    channels_[name] = Channel{std::move(ch), std::nullopt, nullptr};
  }
  void RegisterChannelWithFilter(const std::string& name, bus::transport::MessageCh ch,
                                 bus::transport::ZentFilter filter) override {
    std::lock_guard lock(mutex_);
    channels_[name] = Channel{std::move(ch), std::move(filter), nullptr};
  }
  void RegisterChannelWithFilterFunc(const std::string& name, bus::transport::MessageCh ch,
                                     bus::transport::FilterFunc filter) override {
    std::lock_guard lock(mutex_);
    channels_[name] = Channel{std::move(ch), std::nullopt, std::move(filter)};
  }
  void UnregisterChannel(const std::string& name) override {
    std::lock_guard lock(mutex_);
    channels_.erase(name);
  }
  std::string DefaultSource() const override { return default_source_; }

  // Publisher.
  using Publisher::Publish;
  using Publisher::PublishToTopic;
  using Publisher::RespondToRequest;
  common::Error Publish(bus::Address& addr, bus::ZentMessage& msg) override {
    // Fills a missing payload type with "j1" before serialising, changing the caller's address in
    // place.
    if (addr.PayloadType.empty()) addr.PayloadType = "j1";
    return PublishToTopic(addr.Serialize(), msg);
  }
  common::Error PublishToTopic(const std::string& topic, bus::ZentMessage& msg) override {
    // Stamps the default source onto the caller's message before recording it. The message is
    // recorded even when a publish error is set; the error is only returned.
    if (msg.Source.empty()) msg.Source = default_source_;
    std::lock_guard lock(mutex_);
    sent_.push_back(Sent{topic, msg});
    cv_.notify_all();
    return publish_error_;
  }
  common::Error RespondToRequest(const bus::ZentMessage& request,
                                 bus::ZentMessage& response) override {
    // Without a reply topic nothing is recorded.
    if (request.ResponseToTopic.empty()) return common::Error("empty response topic");
    return PublishToTopic(request.ResponseToTopic, response);
  }
  common::Error PublishSync(bus::Address& addr, bus::ZentMessage& msg) override {
    // Behaves exactly like Publish; nothing here is synchronous.
    return Publish(addr, msg);
  }

  // Test controls.
  void FailStart(common::Error error) {
    std::lock_guard lock(mutex_);
    start_error_ = std::move(error);
  }
  void FailPublishes(common::Error error) {
    std::lock_guard lock(mutex_);
    publish_error_ = std::move(error);
  }
  // Offers a message, as received on `topic`, to every interested queue; waits at most
  // `timeout` for a full queue. Returns how many queues took it.
  int Inject(const std::string& topic, const bus::ZentMessage& msg,
             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    bus::Message message;
    message.Topic = topic;
    auto addr = bus::NewAddressFromString(topic);
    // An unparsable topic is still delivered, with a default-constructed address, so address-based
    // filters see empty fields.
    message.Addr = std::make_shared<const bus::Address>(addr.ok() ? addr.value() : bus::Address{});
    message.Payload = std::make_shared<const bus::ZentMessage>(msg);
    // As the real transport does, filters run without the bus's lock: a consumer may answer
    // from its filter.
    std::vector<Channel> channels;
    {
      std::lock_guard lock(mutex_);
      // Channels are copied out under the lock so that a filter may call back into the bus, for
      // example to publish, without deadlocking on mutex_.
      for (auto& [name, channel] : channels_) channels.push_back(channel);
    }
    std::vector<bus::transport::MessageCh> targets;
    for (const Channel& channel : channels) {
      if (Interested(channel, topic, *message.Addr, message.Payload.get())) {
        targets.push_back(channel.ch);
      }
    }
    int taken = 0;
    // Each Put may wait the full timeout in turn, so with three full queues Inject can take up to
    // three times the timeout. A refused Put adds nothing to the count.
    for (auto& ch : targets) taken += ch->Put(message, timeout) ? 1 : 0;
    return taken;
  }
  std::vector<Sent> SentMessages() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<Sent> SentTo(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.topic == topic) out.push_back(s);
    }
    return out;
  }
  // Waits (bounded, real time) until at least `count` messages were published; true if so.
  bool WaitForSent(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Counts every message since the last ClearSent, not only new ones. The predicate is checked
    // before waiting, so this returns true at once if the count is already reached.
    return cv_.wait_for(lock, limit, [&] { return sent_.size() >= count; });
  }
  void ClearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  std::set<std::string> Subscriptions() const {
    std::lock_guard lock(mutex_);
    return subscriptions_;
  }
  size_t ChannelCount() const {
    std::lock_guard lock(mutex_);
    return channels_.size();
  }

 private:
  struct Channel {
    bus::transport::MessageCh ch;
    std::optional<bus::transport::ZentFilter> filter;
    bus::transport::FilterFunc filter_func;
  };
  static bool Interested(const Channel& channel, const std::string& topic, const bus::Address& addr,
                         const bus::ZentMessage* msg) {
    // A filter function takes precedence. Each registration sets at most one of the two kinds.
    if (channel.filter_func) return channel.filter_func(topic, addr, msg);
    if (!channel.filter) return true;
    const auto& f = *channel.filter;
    // "*" matches any Service or Interface, and Interface is compared with the message's Type. For
    // example, a filter with Service "*" and Interface "x" accepts a message of Type "x" from any
    // service once the topic matches.
    if (!bus::RouteIncludesTopic(f.Topic, topic)) return false;
    return (f.Service == "*" || f.Service == msg->Service) &&
           (f.Interface == "*" || f.Interface == msg->Type);
  }

  const std::string default_source_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Only reported by IsConnected. Publish and Inject work whether or not Start was called.
  bool connected_ = false;
  common::Error start_error_;
  common::Error publish_error_;
  std::set<std::string> subscriptions_;
  // Keyed by name, so Inject offers messages to channels in name order.
  std::map<std::string, Channel> channels_;
  std::vector<Sent> sent_;
};

}  // namespace vlbodvar::testing
