/*
 * Runs an MQTT transport against the fixture's broker, with a raw peer client publishing and
 * subscribing as other bus members would. The tests cover fan-out of inbound messages to
 * registered channels, the exact outbound envelope, subscription bookkeeping, reconnection,
 * back-pressure from a full channel, filter and handler crashes, gzip payloads and size limits,
 * and the retry schedule of Start under a fake clock. The usual order is: build with
 * NewMqttTransport, set the clock or default source, Start, subscribe, register channels, then
 * publish through the peer and Take from channels with a generous timeout.
 */
#include "bus/transport/mqtt_transport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bus/transport/msg_compressor.h"
#include "bus/transport/payload_limits.h"
#include "bus/uuid.h"
#include "raw_peer.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"

namespace vlbodvar::bus::transport {
namespace {

using std::chrono::seconds;
using testing::FakeClock;
using testing::LogCapture;
using testing::MosquittoBroker;
using testing::RawPeer;

// Topics carry the address as labelled segments. The assertions below show the transport parsing
// pt into PayloadType, mt into MsgType and rn into ResourceName.
constexpr char kCmdTopic[] = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
constexpr char kEvtTopic[] = "pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1";
// Generous: the machine is shared and may be loaded.
constexpr seconds kWait{30};

// Polls pred every 20 ms until it holds or the limit passes, then calls it once more so that a
// condition that turns true right at the deadline still counts.
template <typename Pred>
bool Eventually(Pred pred, seconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Every field is fixed so that the serialization can be compared with an exact JSON string. Source
// is left empty so that stamping of the default source can be observed.
ZentMessage FixedEnvelope() {
  ZentMessage msg;
  msg.Type = "evt.test.report";
  msg.Service = "vlbodvar";
  msg.ValueType = "string";
  msg.Value = std::string("hi");
  msg.Version = "1";
  msg.CreationTime = "2024-05-01T10:00:00.000+02:00";
  msg.UID = "8e1b6e0c-0000-4000-8000-000000000001";
  return msg;
}

class TransportTest : public ::testing::Test {
 protected:
  // Sets the default source before Start. It uses EXPECT rather than ASSERT because a fatal gtest
  // assertion cannot be used in a function that returns a value.
  std::shared_ptr<MqttTransport> Connected() {
    // A fresh UUID in the client id keeps two transports in one test from sharing an id on the
    // broker.
    auto transport = NewMqttTransport(broker_.uri(), "vlb-test-" + NewUUID(), "", "", true, 1, 1);
    transport->SetDefaultSource("vlbodvar");
    EXPECT_FALSE(transport->Start());
    return transport;
  }

  MosquittoBroker broker_;
};

// One inbound publication must reach each of two channels as the same parsed message. Then an
// outbound Publish fills in defaults and must produce an exact JSON body.
TEST_F(TransportTest, ReceivesOnEverySubscribedQueueAndPublishesExactEnvelope) {
  auto transport = Connected();
  ASSERT_TRUE(transport->IsConnected());
  ASSERT_FALSE(transport->Subscribe(kCmdTopic));
  EXPECT_EQ(transport->Subscriptions(), (std::map<std::string, uint8_t>{{kCmdTopic, 1}}));
  auto first = NewMessageCh(10);
  auto second = NewMessageCh(10);
  transport->RegisterChannel("main_router", first);
  transport->RegisterChannel("ch1", second);

  RawPeer peer(broker_.port());
  ASSERT_TRUE(peer.connected());
  const std::string wire =
      R"({"type":"cmd.app.ctrl","serv":"vlbodvar","val_t":"str_map","val":{"app":"bexmo","op":"restart"},)"
      R"("props":{"k":"v"},"ver":"1","corid":"","resp_to":"pt:j1/mt:rsp/rt:app/rn:tester/ad:1",)"
      R"("src":"tester","ctime":"2024-05-01T10:00:00+02:00","uid":"u-1"})";
  ASSERT_TRUE(peer.Publish(kCmdTopic, wire));

  std::vector<Message> received_by_queue;
  for (auto& ch : {first, second}) {
    auto message = ch->Take(kWait);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Topic, kCmdTopic);
    EXPECT_EQ(message->Addr->MsgType, "cmd");
    EXPECT_EQ(message->Addr->ResourceName, "vlbodvar");
    ASSERT_TRUE(message->Payload);
    EXPECT_EQ(message->Payload->Type, "cmd.app.ctrl");
    EXPECT_EQ(message->Payload->UID, "u-1");
    EXPECT_EQ(message->Payload->ResponseToTopic, "pt:j1/mt:rsp/rt:app/rn:tester/ad:1");
    EXPECT_EQ(message->Payload->Properties->at("k"), "v");
    // RawPayload stays empty when an envelope was parsed; raw bytes are kept only for other
    // payload types, as the bin case in the bad-input test shows.
    EXPECT_TRUE(message->RawPayload.empty());
    received_by_queue.push_back(std::move(*message));
  }
  // Both queues got the same message: one parse, the same address and envelope shared.
  EXPECT_EQ(received_by_queue[0].Topic, received_by_queue[1].Topic);
  EXPECT_EQ(received_by_queue[0].Addr, received_by_queue[1].Addr);
  EXPECT_EQ(received_by_queue[0].Payload, received_by_queue[1].Payload);
  // Each Take removed the only message in its channel, so both channels now being empty rules out
  // duplicate delivery.
  EXPECT_EQ(first->Size() + second->Size(), 0u);

  // Outbound: the default source is stamped and an empty payload type becomes "j1".
  ASSERT_TRUE(peer.Subscribe(kEvtTopic));
  Address addr;
  addr.MsgType = "evt";
  addr.ResourceType = "app";
  addr.ResourceName = "vlbodvar";
  addr.ResourceAddress = "1";
  ZentMessage msg = FixedEnvelope();
  ASSERT_FALSE(transport->Publish(addr, msg));
  // Both checks read the caller's own addr and msg, so Publish writes the defaults into the
  // objects it was given.
  EXPECT_EQ(addr.PayloadType, "j1");
  EXPECT_EQ(msg.Source, "vlbodvar");
  auto received = peer.Next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->topic, kEvtTopic);
  // The expected text fixes the field order and shows that unset tags and props are written as
  // null, while an empty correlation id is written as "".
  EXPECT_EQ(
      received->payload,
      R"({"type":"evt.test.report","serv":"vlbodvar","val_t":"string","val":"hi",)"
      R"("tags":null,"props":null,"ver":"1","corid":"","src":"vlbodvar",)"
      R"("ctime":"2024-05-01T10:00:00.000+02:00","uid":"8e1b6e0c-0000-4000-8000-000000000001"})");

  // A source of its own is kept.
  ZentMessage own = FixedEnvelope();
  own.Source = "other";
  // The default source is stamped only when Source is empty, and PublishToTopic follows the same
  // rule as Publish.
  ASSERT_FALSE(transport->PublishToTopic(kEvtTopic, own));
  received = peer.Next();
  ASSERT_TRUE(received);
  EXPECT_NE(received->payload.find(R"("src":"other")"), std::string::npos);
}

TEST_F(TransportTest, SubscriptionTable) {
  auto transport = Connected();
  // Blank or empty topics return no error yet add nothing to the table, so they act as a no-op.
  EXPECT_FALSE(transport->Subscribe("   "));
  EXPECT_FALSE(transport->Subscribe(""));
  EXPECT_TRUE(transport->Subscriptions().empty());

  ASSERT_FALSE(transport->Subscribe(kCmdTopic));
  ASSERT_FALSE(transport->Subscribe(kEvtTopic));
  EXPECT_EQ(transport->Subscriptions().size(), 2u);
  // Never subscribed: the broker is still asked and accepts.
  EXPECT_FALSE(transport->Unsubscribe("pt:j1/mt:cmd/rt:app/rn:never/ad:1"));
  EXPECT_FALSE(transport->Unsubscribe(""));
  // After this only the evt filter remains, which the next check compares as a whole map.
  ASSERT_FALSE(transport->Unsubscribe(kCmdTopic));
  EXPECT_EQ(transport->Subscriptions(), (std::map<std::string, uint8_t>{{kEvtTopic, 1}}));

  // The unsubscribed topic no longer delivers; the other one does.
  auto ch = NewMessageCh(10);
  transport->RegisterChannel("q", ch);
  RawPeer peer(broker_.port());
  // The cmd publication goes first, so taking "b" as the first message shows that "a" was never
  // delivered.
  ASSERT_TRUE(peer.Publish(kCmdTopic, R"({"type":"a"})"));
  ASSERT_TRUE(peer.Publish(kEvtTopic, R"({"type":"b"})"));
  auto message = ch->Take(kWait);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Payload->Type, "b");

  // UnsubscribeAll also clears the table, so the invalid-filter check below starts from an empty
  // one.
  transport->UnsubscribeAll();
  EXPECT_TRUE(transport->Subscriptions().empty());

  // An invalid filter is refused by the client at once and not recorded.
  EXPECT_TRUE(transport->Subscribe("pt:j1/#/x"));
  EXPECT_TRUE(transport->Subscriptions().empty());
}

TEST_F(TransportTest, ResubscribesAfterBrokerRestart) {
  LogCapture logs(log::Level::kInfo);
  auto transport = Connected();
  ASSERT_FALSE(transport->Subscribe(kCmdTopic));
  auto ch = NewMessageCh(10);
  transport->RegisterChannel("q", ch);

  broker_.Stop();
  // Losing the connection is observed within the default 30 s; reconnecting is given 120 s.
  ASSERT_TRUE(Eventually([&] { return !transport->IsConnected(); }));
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(Eventually([&] { return transport->IsConnected(); }, seconds(120)));

  // The resubscription is asynchronous: publish until a message comes through.
  RawPeer peer(broker_.port());
  std::optional<Message> message;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  // Publications sent before the resubscription completes are lost, so the loop keeps publishing
  // with a 500 ms Take until one arrives or 60 s pass.
  while (!message && std::chrono::steady_clock::now() < deadline) {
    peer.Publish(kCmdTopic, R"({"type":"after.restart"})");
    message = ch->Take(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Payload->Type, "after.restart");
  // One entry after the reconnect shows that the resubscription did not duplicate the table entry.
  EXPECT_EQ(transport->Subscriptions().size(), 1u);
  EXPECT_FALSE(logs.WithPrefix("<MqttAd> Connection lost with MQTT broker . Error : ").empty());
  // At least two "established" lines: one for the first connect and one for the reconnect.
  EXPECT_GE(logs.WithMessage("<MqttAd> Connection established with MQTT broker .").size(), 2u);
}

TEST_F(TransportTest, FullQueueDelaysButDoesNotStarveOthers) {
  LogCapture logs(log::Level::kInfo);
  auto transport = Connected();
  ASSERT_FALSE(transport->Subscribe(kCmdTopic));
  // With a 1 s timeout, a dispatch waits at most that long for a full channel before giving up on
  // it.
  transport->SetReceiveChTimeout(seconds(1));
  // Queues are offered in name order: the unread one first. Its filter tells when a message has
  // reached it.
  auto stuck = NewMessageCh(1);
  // "stuck" has room for one message, so "one" fills it and every later message finds it full.
  auto reader = NewMessageCh(10);
  std::atomic<int> offered_to_stuck{0};
  transport->RegisterChannelWithFilterFunc(
      "a_never_read", stuck, [&](const std::string&, const Address&, const ZentMessage*) {
        ++offered_to_stuck;
        return true;
      });
  transport->RegisterChannel("b_reader", reader);

  RawPeer peer(broker_.port());
  ASSERT_TRUE(peer.Publish(kCmdTopic, R"({"type":"one"})"));
  auto one = reader->Take(kWait);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Payload->Type, "one");

  // The stuck queue holds the next one back for the queue timeout, then the reader gets it.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.Publish(kCmdTopic, R"({"type":"two"})"));
  auto two = reader->Take(kWait);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Payload->Type, "two");
  // The 900 ms bound leaves 100 ms of slack under the 1 s timeout that delayed "two".
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(900));
  // Exactly one log line, because only "two" met the full channel during the 1 s timeout.
  EXPECT_EQ(logs.WithMessage("<MqttAd> Channel is not read for 1").size(), 1u);
  // "two" was given up for the stuck channel, not queued there, so the channel still holds only
  // "one".
  EXPECT_EQ(stuck->Size(), 1u);

  // While a message waits for the stuck queue, other queues come and go without waiting for it.
  transport->SetReceiveChTimeout(seconds(600));
  ASSERT_TRUE(peer.Publish(kCmdTopic, R"({"type":"three"})"));
  // The filter runs once per message offered, so a count of 3 ("one", "two", "three") means the
  // dispatch of "three" is now waiting on the stuck channel.
  ASSERT_TRUE(Eventually([&] { return offered_to_stuck.load() == 3; }));
  transport->RegisterChannel("c_request", NewMessageCh(10));
  // If registering or unregistering waited for the held dispatch, the test would hang here for up
  // to 600 s.
  transport->UnregisterChannel("c_request");
  EXPECT_EQ(reader->Size(), 0u);  // the dispatch is still held by the stuck queue
  // Closing the stuck channel ends the wait, so the dispatch moves on and the reader gets "three".
  stuck->Close();
  auto three = reader->Take(kWait);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->Payload->Type, "three");
}

TEST_F(TransportTest, BadInputIsDroppedWithoutStoppingDelivery) {
  LogCapture logs(log::Level::kDebug);
  auto transport = Connected();
  // The four filters cover every case's topic: the cmd subtree, a topic that is not an address,
  // and the bin and j1c1 payload types.
  ASSERT_FALSE(transport->Subscribe("pt:j1/mt:cmd/rt:app/rn:vlbodvar/#"));
  ASSERT_FALSE(transport->Subscribe("garbage/#"));
  ASSERT_FALSE(transport->Subscribe("pt:bin/#"));
  ASSERT_FALSE(transport->Subscribe("pt:j1c1/#"));
  auto ch = NewMessageCh(100);
  transport->RegisterChannel("q", ch);
  RawPeer peer(broker_.port());

  struct Case {
    std::string name;
    std::string topic;
    std::string payload;
    bool delivered;
    std::string log_prefix;  // logged at error level when not delivered
  };
  // Text that is not JSON, a bad resp_to and an empty payload are still delivered. Props of the
  // wrong shape, a topic that is not an address, and a compressed payload that does not inflate
  // are dropped with an error log.
  const std::vector<Case> cases = {
      {"not json", kCmdTopic, "not json at all", true, ""},
      {"props not strings", kCmdTopic, R"({"type":"x","props":{"a":1}})", false,
       "<MqttAd> Error processing payload :"},
      {"props not an object", kCmdTopic, R"({"type":"x","props":[1]})", false,
       "<MqttAd> Error processing payload :"},
      {"not a zent address", "garbage/topic", R"({"type":"x"})", false,
       "<MqttAd> Error processing address :"},
      {"resp_to not text", kCmdTopic, R"({"type":"x","resp_to":42})", true, ""},
      {"resp_to not a topic", kCmdTopic, R"({"type":"x","resp_to":"::///"})", true, ""},
      {"compressed but not gzip", "pt:j1c1/mt:cmd/rt:app/rn:vlbodvar/ad:1", "plain", false,
       "<MqttAd> Error processing payload :"},
      {"empty payload", kCmdTopic, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken per case because several cases log with the same prefix.
    const size_t errors_before = logs.WithPrefix(c.log_prefix).size();
    ASSERT_TRUE(peer.Publish(c.topic, c.payload));
    // A marker after each case shows the case's outcome and that delivery goes on.
    ASSERT_TRUE(peer.Publish(kCmdTopic, R"({"type":"marker"})"));
    auto message = ch->Take(kWait);
    ASSERT_TRUE(message);
    if (c.delivered) {
      ASSERT_TRUE(message->Payload);
      // A delivered case's own message must arrive before the marker, so the first Take must not
      // be the marker.
      EXPECT_NE(message->Payload->Type, "marker");
      message = ch->Take(kWait);
      ASSERT_TRUE(message);
    } else {
      EXPECT_GT(logs.WithPrefix(c.log_prefix).size(), errors_before);
    }
    ASSERT_TRUE(message->Payload);
    EXPECT_EQ(message->Payload->Type, "marker");
  }

  // Not JSON: an envelope with empty fields.
  ASSERT_TRUE(peer.Publish(kCmdTopic, "{{{{"));
  // Text that is not JSON still produces a Payload object, with its Type and UID empty rather than
  // missing.
  auto message = ch->Take(kWait);
  ASSERT_TRUE(message && message->Payload);
  EXPECT_EQ(message->Payload->Type, "");
  EXPECT_EQ(message->Payload->UID, "");

  // Another payload type: delivered raw, without an envelope.
  ASSERT_TRUE(peer.Publish("pt:bin/mt:evt/rt:app/rn:x/ad:1", std::string("\x00\x01\xff", 3)));
  message = ch->Take(kWait);
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->Payload);
  // Building the string with an explicit length of 3 keeps the leading NUL that a C-string
  // constructor would stop at; the bytes must arrive unchanged.
  EXPECT_EQ(message->RawPayload, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(message->Addr->PayloadType, "bin");
}

// The j1c1 payload type makes the transport gzip its output. The peer sees the gzip magic bytes
// and inflates the body to the envelope's JSON, and the transport's own subscription parses the
// message back.
TEST_F(TransportTest, CompressedPayloadRoundTrip) {
  auto transport = Connected();
  const std::string topic = "pt:j1c1/mt:evt/rt:app/rn:vlbodvar/ad:1";
  ASSERT_FALSE(transport->Subscribe(topic));
  auto ch = NewMessageCh(10);
  transport->RegisterChannel("q", ch);
  RawPeer peer(broker_.port());
  ASSERT_TRUE(peer.Subscribe(topic));

  ZentMessage msg = FixedEnvelope();
  ASSERT_FALSE(transport->PublishToTopic(topic, msg));
  auto wire = peer.Next();
  ASSERT_TRUE(wire);
  ASSERT_GE(wire->payload.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(wire->payload[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(wire->payload[1]), 0x8b);
  MsgCompressor compressor;
  auto plain = compressor.Decompress(wire->payload);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(plain.value(), msg.SerializeToJson().value());

  // The transport is subscribed to the same topic, so its own publication returns inflated and
  // parsed, with the default source stamped.
  auto message = ch->Take(kWait);
  ASSERT_TRUE(message && message->Payload);
  EXPECT_EQ(message->Payload->UID, msg.UID);
  EXPECT_EQ(message->Payload->Source, "vlbodvar");

  // Publish by address compresses the same way.
  Address addr;
  addr.PayloadType = "j1c1";
  addr.MsgType = "evt";
  addr.ResourceType = "app";
  addr.ResourceName = "vlbodvar";
  addr.ResourceAddress = "1";
  ASSERT_FALSE(transport->Publish(addr, FixedEnvelope()));
  message = ch->Take(kWait);
  ASSERT_TRUE(message && message->Payload);
  EXPECT_EQ(message->Payload->Type, "evt.test.report");
}

// Concatenated gzip members inflate to their joined text, and text that is not gzip or a truncated
// member is an error.
TEST(MsgCompressorTest, ConcatenatedMembersAndGarbage) {
  MsgCompressor compressor;
  auto a = compressor.Compress("hello ");
  auto b = compressor.Compress("world");
  ASSERT_TRUE(a.ok() && b.ok());
  auto both = compressor.Decompress(a.value() + b.value());
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.value(), "hello world");
  EXPECT_FALSE(compressor.Decompress("not gzip").ok());
  EXPECT_FALSE(compressor.Decompress(a.value().substr(0, a.value().size() / 2)).ok());
}

// Four channels with different filters plus a message handler, fed six messages. A throwing filter
// affects only its own channel, and a throwing handler drops only that one message.
TEST_F(TransportTest, FiltersAndCrashGuard) {
  LogCapture logs(log::Level::kInfo);
  auto transport = Connected();
  ASSERT_FALSE(transport->Subscribe("pt:j1/#"));
  auto by_record = NewMessageCh(10);
  auto by_func = NewMessageCh(10);
  auto throwing = NewMessageCh(10);
  auto everything = NewMessageCh(10);
  // By the results below, both the topic pattern and the service must match: the publication with
  // service "other" and the one on the evt topic are each refused.
  transport->RegisterChannelWithFilter("record", by_record,
                                       {"pt:j1/mt:cmd/#", "vlbodvar", "cmd.app.ctrl"});
  transport->RegisterChannelWithFilterFunc(
      "func", by_func, [](const std::string&, const Address& addr, const ZentMessage* msg) {
        // Passes evt messages that have a parsed envelope: "cmd.app.ctrl" and "last" on the evt
        // topic, which makes 2.
        return addr.MsgType == "evt" && msg != nullptr;
      });
  transport->RegisterChannelWithFilterFunc(
      "throwing", throwing, [](const std::string&, const Address&, const ZentMessage*) -> bool {
        // Throws on every call, which gives one crash log per message reaching the filters: 4 in
        // all, with nothing queued on this channel.
        throw std::runtime_error("filter broke");
      });
  transport->RegisterChannel("everything", everything);
  std::atomic<int> handled{0};
  // Called for 5 messages: the four that are delivered plus "boom". The partial envelope is
  // dropped before the handler runs.
  transport->SetMessageHandler(
      [&](const std::string&, const Address&, const ZentMessage* msg, std::string_view) {
        ++handled;
        if (msg != nullptr && msg->Type == "boom") throw std::runtime_error("handler broke");
      });

  // Complete envelopes: with a handler set, an envelope read with an error is dropped.
  auto envelope = [](const std::string& type, const std::string& service) {
    // Builds a complete envelope with type, serv, val_t and val; the "partial" publication lacks
    // all but type.
    return R"({"type":")" + type + R"(","serv":")" + service + R"(","val_t":"string","val":""})";
  };
  RawPeer peer(broker_.port());
  ASSERT_TRUE(peer.Publish(kCmdTopic, envelope("cmd.app.ctrl", "other")));
  ASSERT_TRUE(peer.Publish(kCmdTopic, envelope("cmd.app.ctrl", "vlbodvar")));
  ASSERT_TRUE(peer.Publish(kEvtTopic, envelope("cmd.app.ctrl", "vlbodvar")));
  ASSERT_TRUE(peer.Publish(kEvtTopic, envelope("boom", "x")));
  ASSERT_TRUE(peer.Publish(kEvtTopic, R"({"type":"partial"})"));
  ASSERT_TRUE(peer.Publish(kEvtTopic, envelope("last", "x")));

  std::vector<std::string> all;
  // Exactly four messages are expected: six were sent, minus "boom" and "partial".
  for (int i = 0; i < 4; ++i) {
    auto message = everything->Take(kWait);
    ASSERT_TRUE(message);
    all.push_back(message->Payload->Type + "@" + message->Addr->MsgType);
  }
  // The message whose handler threw went nowhere, nor did the partial envelope; the next did.
  EXPECT_EQ(all, (std::vector<std::string>{"cmd.app.ctrl@cmd", "cmd.app.ctrl@cmd",
                                           "cmd.app.ctrl@evt", "last@evt"}));
  // "everything" is offered each message first (name order); let the others catch up.
  EXPECT_TRUE(Eventually([&] {
    // Both conditions are needed because the other channels receive after "everything" and may
    // still be catching up.
    return by_func->Size() == 2 &&
           logs.WithMessage("<MqttAd> Filter CRASHED with error :").size() == 4;
  }));
  EXPECT_EQ(by_record->Size(), 1u);
  EXPECT_EQ(by_record->Take(kWait)->Payload->Service, "vlbodvar");
  EXPECT_EQ(by_func->Size(), 2u);
  EXPECT_EQ(throwing->Size(), 0u);
  EXPECT_EQ(handled.load(), 5);
  EXPECT_EQ(logs.WithMessage("<MqttAd> Error processing payload :").size(), 1u);
  EXPECT_EQ(logs.WithMessage("<MqttAd> Filter CRASHED with error :").size(), 4u);
  // One handler crash, for "boom"; the one payload error is the partial envelope.
  EXPECT_EQ(logs.WithMessage("<MqttAd> onMessage CRASHED with error :").size(), 1u);

  transport->UnregisterChannel("everything");
  // Four channels were registered and one removed, leaving 3.
  EXPECT_EQ(transport->ChannelCount(), 3u);
}

TEST_F(TransportTest, PublishingErrors) {
  auto transport = Connected();
  ZentMessage request = FixedEnvelope();
  ZentMessage response = FixedEnvelope();
  // The request carries no ResponseToTopic, so RespondToRequest returns "empty response topic"
  // instead of publishing.
  auto error = transport->RespondToRequest(request, response);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message(), "empty response topic");

  ZentMessage nan = FixedEnvelope();
  nan.SetValue(std::numeric_limits<double>::quiet_NaN(), "float");
  // A NaN value makes PublishToTopic return an error, and so does Publish with an address that has
  // only ResourceType set.
  EXPECT_TRUE(transport->PublishToTopic(kEvtTopic, nan));
  Address addr;
  addr.ResourceType = "app";
  EXPECT_TRUE(transport->Publish(addr, nan));

  Address evt;
  evt.MsgType = "evt";
  evt.ResourceType = "app";
  evt.ResourceName = "vlbodvar";
  evt.ResourceAddress = "1";
  ZentMessage msg = FixedEnvelope();
  // The Sync variants return no error for a normal envelope and for raw text while connected.
  EXPECT_FALSE(transport->PublishSync(evt, msg));
  EXPECT_FALSE(transport->PublishRawSync(kEvtTopic, "raw"));

  // After Stop, publishing and subscribing return an error at once, and the refused subscription
  // is not recorded.
  transport->Stop();
  EXPECT_FALSE(transport->IsConnected());
  // Not connected: the client's immediate error.
  EXPECT_TRUE(transport->PublishToTopic(kEvtTopic, FixedEnvelope()));
  EXPECT_TRUE(transport->Subscribe(kCmdTopic));
  EXPECT_TRUE(transport->Subscriptions().empty());
}

std::shared_ptr<MqttTransport> Unreachable(std::shared_ptr<FakeClock> clock) {
  // FreePort yields a port with no listener, so every connect is refused and the injected clock
  // alone decides how long the waits last.
  const int port = MosquittoBroker::FreePort();
  auto transport =
      NewMqttTransport("tcp://127.0.0.1:" + std::to_string(port), "vlb-test", "", "", true, 1, 1);
  transport->SetClock(std::move(clock));
  return transport;
}

// With auto_advance each sleep returns at once but is recorded. Nine retries are logged with waits
// of i*i seconds, 1, 4, …, 81, for 285 s in all, and Start returns the last "Connection refused".
TEST(TransportStartTest, GivesUpAfterNineAttemptsWithGrowingWaits) {
  LogCapture logs(log::Level::kInfo);
  auto clock = std::make_shared<FakeClock>(FakeClock::TimePoint(), /*auto_advance=*/true);
  auto transport = Unreachable(clock);
  auto error = transport->Start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Message(), "Connection refused");
  std::vector<std::string> retries;
  for (const auto& line : logs.WithPrefix("<MqttAd> Connection failed , retrying after ")) {
    // Each captured log line is read for its msg field, with "" when it is absent.
    retries.push_back(line.value("msg", ""));
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 9; ++i) {
    expected.push_back(
        fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", i * i));
  }
  EXPECT_EQ(retries, expected);
  EXPECT_EQ(clock->Sleeps(), 9);
  EXPECT_EQ(clock->Slept(), seconds(1 + 4 + 9 + 16 + 25 + 36 + 49 + 64 + 81));
  EXPECT_FALSE(transport->IsConnected());
}

// Other threads publish and subscribe while the connection is being made (the daemon's loaders
// send their first requests at once): none of that may reach the socket before the CONNECT, or
// the broker drops the connection for a protocol error and the start waits a retry.
TEST_F(TransportTest, PublishingAndSubscribingDuringTheStartNeverPrecedeTheConnection) {
  LogCapture logs(log::Level::kInfo);
  for (int round = 0; round < 10; ++round) {
    auto clock = std::make_shared<FakeClock>(FakeClock::TimePoint(), /*auto_advance=*/true);
    auto transport = NewMqttTransport(broker_.uri(), "vlb-test-" + NewUUID(), "", "", true, 1, 1);
    transport->SetClock(clock);
    std::atomic<bool> started{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i) {
      busy.emplace_back([&, i] {
        // Both threads keep publishing or subscribing for as long as Start runs, so their calls
        // overlap every step of the connect.
        while (!started) {
          if (i == 0) {
            transport->PublishRaw(kEvtTopic, R"({"type":"early"})");
          } else {
            transport->Subscribe(kCmdTopic);
          }
        }
      });
    }
    const auto error = transport->Start();
    started = true;
    for (auto& thread : busy) thread.join();
    ASSERT_FALSE(error) << "round " << round;
    // With auto_advance a retry would not slow the test, so the sleep count is what shows that the
    // first attempt failed.
    ASSERT_EQ(clock->Sleeps(), 0) << "round " << round << ": the first attempt failed";
    EXPECT_TRUE(transport->IsConnected());
    // Stopping here lets the next round start a fresh transport with its own client id.
    transport->Stop();
  }
  EXPECT_TRUE(logs.WithPrefix("<MqttAd> Connection failed").empty());
}

// Stop must wake Start from its sleep, so Start returns an error and never reaches a second sleep.
TEST(TransportStartTest, StopEndsTheWaitAtOnce) {
  auto clock = std::make_shared<FakeClock>();
  auto transport = Unreachable(clock);
  common::Error error;
  std::thread starter([&] { error = transport->Start(); });
  // The first wait (1 s of the clock's time) never passes: only the stop can end it.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  transport->Stop();
  starter.join();
  EXPECT_TRUE(error);
  EXPECT_EQ(clock->Sleeps(), 1);
}

TEST(TransportStartTest, BadBrokerUri) {
  auto transport = NewMqttTransport("ws://127.0.0.1:1", "vlb-test", "", "", true, 1, 1);
  transport->SetClock(std::make_shared<FakeClock>(FakeClock::TimePoint(), true));
  auto error = transport->Start();
  ASSERT_TRUE(error);
  // The ws scheme is refused and the error names the cause.
  EXPECT_NE(error.Message().find("unsupported broker scheme"), std::string::npos);
}

TEST_F(TransportTest, ConnectsWhenTheBrokerComesUpDuringStart) {
  broker_.Stop();
  auto clock = std::make_shared<FakeClock>();
  auto transport = NewMqttTransport(broker_.uri(), "vlb-test-late", "", "", true, 1, 1);
  transport->SetClock(clock);
  common::Error error;
  std::thread starter([&] { error = transport->Start(); });
  // The first attempt failed and Start sleeps 1 s; advancing 1 s lets the second attempt run and
  // fail into a 4 s wait (2*2).
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(seconds(1));
  // Second failed attempt: the broker comes up during the 4 s wait.
  ASSERT_TRUE(Eventually([&] { return clock->Sleeps() == 2; }));
  ASSERT_TRUE(broker_.Start());
  // The broker is up before the 4 s wait ends, so the third attempt connects and Start returns no
  // error.
  clock->Advance(seconds(4));
  starter.join();
  EXPECT_FALSE(error);
  EXPECT_TRUE(transport->IsConnected());
}

// A gzip stream of `members` concatenated members, each inflating to `member_size` zero bytes.
std::string GzipOfZeros(size_t member_size, int members) {
  MsgCompressor compressor;
  const std::string member = compressor.Compress(std::string(member_size, '\0')).value();
  std::string out;
  for (int i = 0; i < members; ++i) out += member;
  return out;
}

long PeakResidentKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the peak resident set size and never decreases, so a difference between two
  // readings measures how far the peak grew.
  return usage.ru_maxrss;
}

// Each case is followed by a "next" marker. A delivered case yields "big" then "next"; a dropped
// one yields only "next" and exactly one new warning. The wire limit applies to bytes received and
// the inflated limit to decompressed size.
TEST_F(TransportTest, OversizedMessagesAreDroppedBeforeParsing) {
  LogCapture logs(log::Level::kWarning);
  auto transport = Connected();
  const std::string compressed_topic = "pt:j1c1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
  ASSERT_FALSE(transport->Subscribe(kCmdTopic));
  ASSERT_FALSE(transport->Subscribe(compressed_topic));
  auto ch = NewMessageCh(10);
  transport->RegisterChannel("q", ch);
  RawPeer peer(broker_.port());

  // An envelope of exactly `size` bytes.
  auto envelope_of = [](size_t size) {
    const std::string head = R"({"type":"big","serv":"x","val_t":"string","val":")";
    const std::string tail = R"("})";
    // Pads with 'a' to exactly size bytes, so size must be at least head plus tail; the
    // subtraction is unsigned.
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  MsgCompressor compressor;
  struct Case {
    std::string name;
    std::string topic;
    std::string payload;
    bool delivered;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"at the wire limit", kCmdTopic, envelope_of(kMaxWirePayload), true, ""},
      {"one byte over the wire limit", kCmdTopic, envelope_of(kMaxWirePayload + 1), false,
       "<MqttAd> Message dropped: payload too large"},
      {"inflates to the limit", compressed_topic,
       compressor.Compress(envelope_of(kMaxInflatedPayload)).value(), true, ""},
      {"inflates past the limit", compressed_topic,
       compressor.Compress(envelope_of(kMaxInflatedPayload + 1)).value(), false,
       "<MqttAd> Message dropped: inflated payload too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before publishing lets the check after it demand exactly one new warning.
    const size_t warnings_before = logs.WithMessage(c.warning).size();
    ASSERT_TRUE(peer.Publish(c.topic, c.payload));
    ASSERT_TRUE(peer.Publish(kCmdTopic, R"({"type":"next"})"));
    auto message = ch->Take(kWait);
    ASSERT_TRUE(message && message->Payload);
    if (c.delivered) {
      EXPECT_EQ(message->Payload->Type, "big");
      message = ch->Take(kWait);
      ASSERT_TRUE(message && message->Payload);
    } else {
      EXPECT_EQ(logs.WithMessage(c.warning).size(), warnings_before + 1);
    }
    EXPECT_EQ(message->Payload->Type, "next");
  }

  // A gzip bomb (512 KiB on the wire, 512 MiB inflated) costs no more than the inflation limit.
  const std::string bomb = GzipOfZeros(size_t{1} << 20, 512);
  // The bomb passes the wire limit, so only the inflation limit can stop it.
  ASSERT_LT(bomb.size(), kMaxWirePayload);
  const long peak_before = PeakResidentKiB();
  ASSERT_TRUE(peer.Publish(compressed_topic, bomb));
  ASSERT_TRUE(peer.Publish(kCmdTopic, R"({"type":"after.bomb"})"));
  auto message = ch->Take(kWait);
  ASSERT_TRUE(message && message->Payload);
  EXPECT_EQ(message->Payload->Type, "after.bomb");
  // 64 * 1024 KiB is 64 MiB, far below the 512 MiB the bomb would inflate to.
  EXPECT_LT(PeakResidentKiB() - peak_before, 64 * 1024);
}

TEST(MsgCompressorTest, InflationStopsAtTheLimit) {
  MsgCompressor compressor;
  const std::string bomb = GzipOfZeros(size_t{1} << 20, 64);
  bool over_limit = false;
  // 64 MiB of output against a 1 MiB limit: the call fails and sets over_limit.
  auto plain = compressor.Decompress(bomb, size_t{1} << 20, &over_limit);
  EXPECT_FALSE(plain.ok());
  EXPECT_TRUE(over_limit);
  // Exactly at the limit is fine; a broken stream is not "over the limit".
  plain = compressor.Decompress(GzipOfZeros(1000, 3), 3000, &over_limit);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), std::string(3000, '\0'));
  EXPECT_FALSE(over_limit);
  // A stream that is not gzip fails but is not counted as over the limit.
  EXPECT_FALSE(compressor.Decompress("garbage", 100, &over_limit).ok());
  EXPECT_FALSE(over_limit);
}

}  // namespace
}  // namespace vlbodvar::bus::transport
