/*
 * Exercises the blocking request/response client, both over a real broker and over an in-process
 * fake bus. In the broker tests, the fixture transport is subscribed to the program's own response
 * topic and a SyncClient is built on top of it. Often a Peer on a second connection takes requests
 * from its command topic and answers them on a helper thread, while the test thread blocks in a
 * send call. The tests check that answers are matched by correlation id, or by topic, service and
 * type. They also check the errors for timeout, stop and disconnection, and that each request
 * leaves no channel and no unwanted subscription behind.
 */
#include "bus/transport/sync_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus/transport/mqtt_transport.h"
#include "bus/uuid.h"
#include "support/fake_bus.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"

namespace vlbodvar::bus::transport {
namespace {

using std::chrono::seconds;
using testing::LogCapture;
using testing::MosquittoBroker;

constexpr char kPeerCmdTopic[] = "pt:j1/mt:cmd/rt:app/rn:peer/ad:1";
constexpr char kPeerEvtTopic[] = "pt:j1/mt:evt/rt:app/rn:peer/ad:1";
// The fixture subscribes this topic for the whole test, and Request() names it in every request so
// that answers come back here.
constexpr char kOwnRspTopic[] = "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:1";
// How long a Peer waits for an incoming request before NextRequest returns null.
constexpr seconds kAnswerWait{30};

// Another app on the bus: takes requests from its command topic and lets the test answer them.
class Peer {
 public:
  // The unique client id lets the Peer share the broker with the fixture's transport. The
  // transport calls are expected to return a falsy value on success, which is why they are wrapped
  // in EXPECT_FALSE.
  explicit Peer(const MosquittoBroker& broker)
      : transport_(NewMqttTransport(broker.uri(), "peer-" + NewUUID(), "", "", true, 1, 1)),
        requests_(NewMessageCh(100)) {
    transport_->SetDefaultSource("peer");
    EXPECT_FALSE(transport_->Start());
    EXPECT_FALSE(transport_->Subscribe(kPeerCmdTopic));
    // Registered after the command topic is subscribed; NextRequest reads requests from this
    // channel.
    transport_->RegisterChannel("requests", requests_);
  }

  std::shared_ptr<const ZentMessage> NextRequest() {
    auto message = requests_->Take(kAnswerWait);
    // Null when no request arrives in time, so the responder's ASSERT ends that thread instead of
    // letting it dereference nothing.
    return message ? message->Payload : nullptr;
  }

  MqttTransport& transport() { return *transport_; }

 private:
  std::shared_ptr<MqttTransport> transport_;
  MessageCh requests_;
};

class SyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_ = NewMqttTransport(broker_.uri(), "vlb-" + NewUUID(), "", "", true, 1, 1);
    transport_->SetDefaultSource("vlbodvar");
    ASSERT_FALSE(transport_->Start());
    // The program's response topic is subscribed for its whole run.
    ASSERT_FALSE(transport_->Subscribe(kOwnRspTopic));
    // The client is built only after the response topic is subscribed, so the topic is already
    // held when the first request goes out.
    client_ = NewSyncClient(transport_);
  }

  static ZentMessage Request(const std::string& value) {
    ZentMessage msg = NewStringMessage("cmd.peer.get", "peer", value);
    // Each request names the topic its answer must come back on; the peer reads ResponseToTopic to
    // know where to reply.
    msg.ResponseToTopic = kOwnRspTopic;
    return msg;
  }

  MosquittoBroker broker_;
  std::shared_ptr<MqttTransport> transport_;
  std::shared_ptr<SyncClient> client_;
};

TEST_F(SyncClientTest, AnswerMatchedByCorrelationId) {
  Peer peer(broker_);
  // The responder runs on its own thread because SendZent blocks the test thread until an answer
  // arrives or the 30-second timeout expires.
  std::thread responder([&] {
    auto request = peer.NextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Source, "vlbodvar");
    // Noise first: same topic, no correlation.
    peer.transport().PublishToTopic(request->ResponseToTopic,
                                    NewStringMessage("evt.peer.report", "peer", "noise"));
    // Building the answer from the request ties it to that request, while the noise sent first
    // carries no correlation and must be passed over.
    ZentMessage answer = NewStringMessage("evt.peer.report", "peer", "answer", std::nullopt,
                                          std::nullopt, request.get());
    EXPECT_FALSE(peer.transport().RespondToRequest(*request, answer));
  });
  auto answer = client_->SendZent(kPeerCmdTopic, Request("q"), 30);
  responder.join();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->GetStringValue().value(), "answer");
  // No per-request channel is left registered once the answer has been returned.
  EXPECT_EQ(transport_->ChannelCount(), 0u);
  // The program's own subscription stays.
  EXPECT_EQ(transport_->Subscriptions().count(kOwnRspTopic), 1u);
}

TEST_F(SyncClientTest, ConcurrentRequestsGetTheirOwnAnswers) {
  Peer peer(broker_);
  std::thread responder([&] {
    auto first = peer.NextRequest();
    auto second = peer.NextRequest();
    ASSERT_TRUE(first && second);
    // Answer in reverse order, each echoing its request's value.
    for (const auto& request : {second, first}) {
      ZentMessage answer =
          NewStringMessage("evt.peer.report", "peer", request->GetStringValue().value(),
                           std::nullopt, std::nullopt, request.get());
      EXPECT_FALSE(peer.transport().RespondToRequest(*request, answer));
    }
  });
  // Each result is seeded with an error, which a successful send then overwrites; if a thread
  // fails to assign, the ASSERTs below report "unset".
  common::Result<ZentMessage> a = common::Error("unset");
  common::Result<ZentMessage> b = common::Error("unset");
  std::thread ta([&] { a = client_->SendZent(kPeerCmdTopic, Request("a"), 30); });
  std::thread tb([&] { b = client_->SendZent(kPeerCmdTopic, Request("b"), 30); });
  ta.join();
  tb.join();
  responder.join();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(a->GetStringValue().value(), "a");
  EXPECT_EQ(b->GetStringValue().value(), "b");
  EXPECT_EQ(transport_->ChannelCount(), 0u);
}

TEST_F(SyncClientTest, TimesOutAndLeavesNoQueue) {
  LogCapture logs(log::Level::kInfo);
  const auto started = std::chrono::steady_clock::now();
  // A timeout of 2 keeps the test short. The elapsed-time check allows 100 ms of slack below 2 s.
  auto answer = client_->SendZent(kPeerCmdTopic, Request("nobody"), 2);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Message(), "request timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  EXPECT_EQ(transport_->ChannelCount(), 0u);
  // The timeout is logged exactly once, and the message carries the timeout value.
  EXPECT_EQ(logs.WithMessage("<SyncClient> No response from queue for 2").size(), 1u);
}

TEST_F(SyncClientTest, EventAnswerMatchedByTopicServiceAndType) {
  Peer peer(broker_);
  // The event topic is subscribed by hand before the request, so it already exists when the peer
  // publishes its answer.
  client_->AddSubscription(kPeerEvtTopic);
  std::thread responder([&] {
    auto request = peer.NextRequest();
    ASSERT_TRUE(request);
    // Right type, wrong service: ignored. Right type and service, no corid: the answer.
    peer.transport().PublishToTopic(kPeerEvtTopic,
                                    NewStringMessage("evt.peer.state", "other", "wrong"));
    peer.transport().PublishToTopic(kPeerEvtTopic,
                                    NewStringMessage("evt.peer.state", "peer", "right"));
  });
  auto answer = client_->SendZentWithTopicResponse(kPeerCmdTopic, Request("q"), kPeerEvtTopic,
                                                   "peer", "evt.peer.state", 30);
  responder.join();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->GetStringValue().value(), "right");
  // Matching by topic, service and type needs no correlation id in the answer.
  EXPECT_TRUE(answer->CorrelationID.empty());
  // Without automatic subscription the topic stays subscribed; the caller removes it.
  EXPECT_EQ(transport_->Subscriptions().count(kPeerEvtTopic), 1u);
  client_->RemoveSubscription(kPeerEvtTopic);
  EXPECT_EQ(transport_->Subscriptions().count(kPeerEvtTopic), 0u);
}

TEST_F(SyncClientTest, AutomaticSubscriptionLastsForTheRequest) {
  Peer peer(broker_);
  const std::string response_topic = "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:query";
  std::atomic<bool> subscribed_during{false};
  std::thread responder([&] {
    auto request = peer.NextRequest();
    ASSERT_TRUE(request);
    // This runs only after the request was published and while the client is still waiting, so it
    // sees the automatic subscription while it is in force.
    subscribed_during = transport_->Subscriptions().count(response_topic) == 1;
    ZentMessage answer = NewStringMessage("evt.peer.report", "peer", "ok", std::nullopt,
                                          std::nullopt, request.get());
    // The answer is published straight to the topic rather than through RespondToRequest, so it
    // travels over the automatically subscribed topic.
    EXPECT_FALSE(peer.transport().PublishToTopic(response_topic, answer));
  });
  ZentMessage request = Request("q");
  request.ResponseToTopic = response_topic;
  auto answer = client_->SendReqRespZent(kPeerCmdTopic, response_topic, request, 30, true);
  responder.join();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_TRUE(subscribed_during);
  // The automatic subscription is removed once the request ends.
  EXPECT_EQ(transport_->Subscriptions().count(response_topic), 0u);
  EXPECT_EQ(transport_->ChannelCount(), 0u);
}

// The runtime holds the program's own response topic for the whole run: a query that names it
// with automatic subscription must leave it subscribed, or every later answer on it is lost.
TEST_F(SyncClientTest, OwnResponseTopicSurvivesAnAutomaticSubscription) {
  Peer peer(broker_);
  std::thread responder([&] {
    for (const char* value : {"first", "second"}) {
      auto request = peer.NextRequest();
      ASSERT_TRUE(request);
      ZentMessage answer = NewStringMessage("evt.peer.report", "peer", value, std::nullopt,
                                            std::nullopt, request.get());
      EXPECT_FALSE(peer.transport().PublishToTopic(kOwnRspTopic, answer));
    }
  });
  auto first = client_->SendReqRespZent(kPeerCmdTopic, kOwnRspTopic, Request("q"), 30, true);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Automatic subscription was requested on the own response topic, yet the topic is still
  // subscribed after the request.
  EXPECT_EQ(transport_->Subscriptions().count(kOwnRspTopic), 1u);
  // A later request answered on the same topic still gets its answer through the broker.
  auto second = client_->SendZent(kPeerCmdTopic, Request("q"), 30);
  responder.join();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->GetStringValue().value(), "second");
}

TEST_F(SyncClientTest, FailuresWhenDisconnected) {
  LogCapture logs(log::Level::kInfo);
  // With the transport stopped, every publish and subscribe that follows is expected to fail.
  transport_->Stop();
  auto published = client_->SendZent(kPeerCmdTopic, Request("q"), 1);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().Message(), "publishing failed");
  // When the caller subscribes to the response topic itself, a failed subscription ends the call
  // before anything is published.
  auto subscribed = client_->SendZentWithTopicResponse(kPeerCmdTopic, Request("q"), kPeerEvtTopic,
                                                       "peer", "evt.x", 1);
  ASSERT_FALSE(subscribed.ok());
  EXPECT_EQ(subscribed.error().Message(), "subscription failed");
  // With automatic subscription a failed subscription is only logged; publishing then fails.
  auto automatic = client_->SendReqRespZent(kPeerCmdTopic, kPeerEvtTopic, Request("q"), 1, true);
  ASSERT_FALSE(automatic.ok());
  EXPECT_EQ(automatic.error().Message(), "publishing failed");
  EXPECT_EQ(transport_->ChannelCount(), 0u);
  // Two subscribe failures are logged: one from the topic-response call and one from the automatic
  // call. Two publish failures come from SendZent and from the automatic call.
  EXPECT_EQ(logs.WithMessage("<SyncClient> error subscribing to topic:").size(), 2u);
  EXPECT_EQ(logs.WithMessage("<SyncClient> error publishing to topic:").size(), 2u);
}

// The client needs only the transport interface: here an in-process bus, no broker.
TEST(SyncClientInProcessTest, AnswersThroughAnyTransport) {
  // FakeBus takes the place of MqttTransport, and nothing in this test talks to a broker.
  auto bus = std::make_shared<testing::FakeBus>();
  auto client = NewSyncClient(bus);
  std::thread peer([&] {
    // Waits until the client has sent its request, so the injected messages reach a request that
    // is already open.
    ASSERT_TRUE(bus->WaitForSent(1));
    const ZentMessage request = bus->SentTo(kPeerCmdTopic).at(0).msg;
    // A message without the request's correlation is delivered first and must be skipped.
    bus->Inject(kOwnRspTopic, NewStringMessage("evt.peer.report", "peer", "other"));
    bus->Inject(kOwnRspTopic, NewStringMessage("evt.peer.report", "peer", "answer", std::nullopt,
                                               std::nullopt, &request));
  });
  ZentMessage request = NewStringMessage("cmd.peer.get", "peer", "q");
  request.ResponseToTopic = kOwnRspTopic;
  auto answer = client->SendZent(kPeerCmdTopic, request, 30);
  peer.join();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->GetStringValue().value(), "answer");
  EXPECT_EQ(bus->ChannelCount(), 0u);
}

// Only the answer reaches an open request's queue: the rest of the bus never wakes its listener
// and cannot fill its queue.
TEST(SyncClientInProcessTest, OnlyTheAnswerReachesTheRequestQueue) {
  auto bus = std::make_shared<testing::FakeBus>();
  auto client = NewSyncClient(bus);
  std::vector<int> taken;
  std::thread peer([&] {
    ASSERT_TRUE(bus->WaitForSent(1));
    const ZentMessage request = bus->SentTo(kPeerCmdTopic).at(0).msg;
    for (int i = 0; i < 25; ++i) {
      // The final check expects Inject to return 0 for each of the 25 unrelated messages and 1
      // only for the answer.
      taken.push_back(bus->Inject(kOwnRspTopic, NewStringMessage("evt.peer.report", "peer", "x")));
    }
    taken.push_back(
        bus->Inject(kOwnRspTopic, NewStringMessage("evt.peer.report", "peer", "answer",
                                                   std::nullopt, std::nullopt, &request)));
  });
  ZentMessage request = NewStringMessage("cmd.peer.get", "peer", "q");
  request.ResponseToTopic = kOwnRspTopic;
  auto answer = client->SendZent(kPeerCmdTopic, request, 30);
  peer.join();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->GetStringValue().value(), "answer");
  std::vector<int> expected(25, 0);
  expected.push_back(1);
  EXPECT_EQ(taken, expected);
}

// Held topics stay, other automatic subscriptions go; the wait runs on the client's clock.
TEST(SyncClientInProcessTest, KeepsHeldTopicsAndWaitsOnItsClock) {
  auto bus = std::make_shared<testing::FakeBus>();
  auto clock = std::make_shared<testing::FakeClock>();
  // The check below expects each wait to move this clock forward by exactly the timeout, 30 s.
  clock->SetAutoAdvance(true);
  auto client = NewSyncClientV2(bus, 5, 5, clock);
  // Marks the held topic as one that must stay subscribed after an automatic subscription on it.
  client->KeepSubscribed("pt:j1/mt:evt/rt:app/rn:held/ad:1");
  const std::string other = "pt:j1/mt:rsp/rt:app/rn:vlbodvar/ad:query";
  // Three cases: the own response topic and the held topic must still be subscribed after the
  // request, and other must be dropped.
  for (const std::string& topic :
       {std::string(kOwnRspTopic), std::string("pt:j1/mt:evt/rt:app/rn:held/ad:1"), other}) {
    ASSERT_FALSE(bus->Subscribe(topic));
    const auto before = clock->Monotonic();
    // Nobody answers, so each request ends in a timeout measured on the fake clock.
    auto answer =
        client->SendReqRespZent(kPeerCmdTopic, topic, NewStringMessage("q", "p", ""), 30, true);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().Message(), "request timed out");
    EXPECT_EQ(clock->Monotonic() - before, std::chrono::seconds(30));
    EXPECT_EQ(bus->Subscriptions().count(topic), topic == other ? 0u : 1u) << topic;
  }
  EXPECT_EQ(bus->ChannelCount(), 0u);
}

// A caller's stop ends its own request at once, also one stopped before it was sent; unlike an
// abort it leaves the client serving the next request.
TEST(SyncClientInProcessTest, ACallersStopEndsItsRequestOnly) {
  auto bus = std::make_shared<testing::FakeBus>();
  auto clock = std::make_shared<testing::FakeClock>();  // time stands still: only a stop ends it
  auto client = NewSyncClientV2(bus, 5, 5, clock);
  ZentMessage request = NewStringMessage("cmd.peer.get", "peer", "q");
  request.ResponseToTopic = kOwnRspTopic;

  std::stop_source stop;
  std::thread stopper([&] {
    // Stops only once the client is sleeping on the clock, which means it is already waiting for
    // its answer.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    stop.request_stop();
  });
  auto stopped = client->SendZent(kPeerCmdTopic, request, 30, stop.get_token());
  stopper.join();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Message(), "request aborted");
  // The token is already stopped. The peer below waits for three sends and reads the third, so
  // this request is still sent before it ends as aborted.
  auto again = client->SendZent(kPeerCmdTopic, request, 30, stop.get_token());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "request aborted");
  EXPECT_EQ(bus->ChannelCount(), 0u);

  std::thread peer([&] {
    ASSERT_TRUE(bus->WaitForSent(3));
    // Index 2 is the new request; the first two sends belong to the stopped requests.
    const ZentMessage sent = bus->SentTo(kPeerCmdTopic).at(2).msg;
    bus->Inject(kOwnRspTopic, NewStringMessage("evt.peer.report", "peer", "answer", std::nullopt,
                                               std::nullopt, &sent));
  });
  ZentMessage next = NewStringMessage("cmd.peer.get", "peer", "q2");
  next.ResponseToTopic = kOwnRspTopic;
  // A fresh, never-stopped token shows that the earlier stops left the client able to serve.
  auto answer = client->SendZent(kPeerCmdTopic, next, 30, std::stop_source().get_token());
  peer.join();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->GetStringValue().value(), "answer");
}

}  // namespace
}  // namespace vlbodvar::bus::transport
