/*
 * Tests the message router over the in-process FakeBus. A routing pairs a message handler with
 * voters that accept a message by service, type, topic or resource type. StartRouter builds and
 * starts the router and adds a stats callback that counts handled messages per request UID. Tests
 * inject commands, wait on that count, then inspect what the bus recorded as published: replies,
 * error and success reports. The last test runs the same router over a real broker connection.
 */
#include "framework/router/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "bus/transport/mqtt_transport.h"
#include "support/bus_peer.h"
#include "support/fake_bus.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"

namespace vlbodvar::framework::router {
namespace {

using namespace std::chrono_literals;
using bus::ZentMessage;

const std::string kCmdTopic = "pt:j1/mt:cmd/rt:app/rn:vlbodvar/ad:1";
const std::string kEvtTopic = "pt:j1/mt:evt/rt:app/rn:vlbodvar/ad:1";
const std::string kPeerTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
const std::string kDevCmdTopic = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2";
const std::string kDevEvtTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2";

// A string command from "vlbodvar" with the value "ping". resp_to becomes the command's
// ResponseToTopic.
ZentMessage Command(const std::string& type, const std::string& resp_to = "") {
  ZentMessage msg = bus::NewStringMessage(type, "vlbodvar", "ping");
  msg.ResponseToTopic = resp_to;
  return msg;
}

// Accepts only messages for the "vlbodvar" service with the given type; options go to the handler.
Routing Route(const std::string& type, std::function<ProcessResult(const Message&)> fn,
              std::vector<MessageHandlerOption> options = {}) {
  return NewRouting(NewMessageHandler(ProcessorFn(std::move(fn)), std::move(options)),
                    ForService("vlbodvar"), ForType(type));
}

// Replies "pong" and passes the request payload along. The tests then see the reply's
// CorrelationID equal to the request UID.
ProcessResult Echo(const Message& request) {
  return bus::NewStringMessage("evt.test.echo", "vlbodvar", "pong", std::nullopt, std::nullopt,
                               request.Payload.get());
}

// A router over the in-process bus: injected commands are handled by the workers and the
// replies are recorded by the bus.
class RouterTest : public ::testing::Test {
 protected:
  // Stops a router the test left running. A router the test already stopped returns kNotRunning
  // here, which is ignored.
  void TearDown() override {
    if (router_) router_->Stop();
  }

  // A started router over `routings` that counts handled messages by uid.
  void StartRouter(std::vector<Routing> routings, std::vector<Option> options = {}) {
    router_ = NewRouter(bus_, "main_router", std::move(routings));
    // Appended after the test's own options, so this stats callback is the one in force.
    options.push_back([this](Config& cfg) {
      cfg.statsCallback = [this](const Stats& stats) {
        std::lock_guard lock(mutex_);
        // Counted once per routing that handled the message, so a message two routings take
        // reaches 2.
        ++handled_[stats.InputMessage.Payload->UID];
        handled_cv_.notify_all();
      };
    });
    router_->WithOptions(options);
    ASSERT_FALSE(router_->Start());
  }

  // Delivers the command on `topic`; returns its uid.
  std::string Send(const std::string& topic, const ZentMessage& command) {
    // Inject returns 1 when the message entered the worker queue. It returns 0 when no routing
    // took it or an on-receipt routing already answered it.
    EXPECT_EQ(bus_->Inject(topic, command), 1);
    return command.UID;
  }

  // Waits until every routing that accepted the message `uid` has handled it `times` times.
  bool WaitHandled(const std::string& uid, int times = 1) {
    std::unique_lock lock(mutex_);
    // operator[] inserts a zero count for a UID not seen yet.
    return handled_cv_.wait_for(lock, 30s, [&] { return handled_[uid] >= times; });
  }

  // What was published in answer to `uid` once it has been handled.
  std::vector<testing::FakeBus::Sent> Answers(const std::string& uid) {
    EXPECT_TRUE(WaitHandled(uid));
    std::vector<testing::FakeBus::Sent> answers;
    for (auto& sent : bus_->SentMessages()) {
      if (sent.msg.CorrelationID == uid) answers.push_back(sent);
    }
    return answers;
  }
  std::optional<testing::FakeBus::Sent> Answer(const std::string& uid) {
    auto answers = Answers(uid);
    // More than one answer to a single request fails the test.
    EXPECT_LE(answers.size(), 1u);
    if (answers.empty()) return std::nullopt;
    return answers.front();
  }

  testing::LogCapture log_;
  std::shared_ptr<testing::FakeBus> bus_ = std::make_shared<testing::FakeBus>();
  std::unique_ptr<Router> router_;
  std::mutex mutex_;
  std::condition_variable handled_cv_;
  std::map<std::string, int> handled_;
};

TEST_F(RouterTest, RepliesGoToRespToOrTheDerivedEventAddress) {
  // The keep route overwrites the reply's CorrelationID, to check that the router keeps a value
  // the processor set.
  StartRouter({Route("cmd.test.echo", Echo), Route("cmd.test.keep", [](const Message& request) {
                 ZentMessage reply = Echo(request).reply.value();
                 reply.CorrelationID = "kept-corid";
                 return ProcessResult(reply);
               })});
  struct Case {
    std::string type;
    std::string resp_to;
    std::string topic;
    bool keeps_corid;
  };
  // With no resp_to, a reply to a command on kCmdTopic goes to kEvtTopic. With resp_to set, it
  // goes to that topic.
  for (const Case& c : std::vector<Case>{{"cmd.test.echo", "", kEvtTopic, false},
                                         {"cmd.test.echo", kPeerTopic, kPeerTopic, false},
                                         {"cmd.test.keep", "", kEvtTopic, true}}) {
    SCOPED_TRACE(c.type + " resp_to=" + c.resp_to);
    // Clears the sent list so the size check counts only this case.
    bus_->ClearSent();
    const std::string uid = Send(kCmdTopic, Command(c.type, c.resp_to));
    ASSERT_TRUE(WaitHandled(uid));
    const auto sent = bus_->SentMessages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].msg.CorrelationID, c.keeps_corid ? "kept-corid" : uid);
    EXPECT_EQ(sent[0].topic, c.topic);
    EXPECT_EQ(sent[0].msg.Type, "evt.test.echo");
    EXPECT_EQ(sent[0].msg.Source, "vlbodvar");
    EXPECT_EQ(std::get<std::string>(sent[0].msg.Value), "pong");
  }
}

TEST_F(RouterTest, ProcessorErrorBecomesErrorReport) {
  StartRouter({Route("cmd.test.fail",
                     [](const Message&) { return ProcessResult(common::Error("disk full")); })});
  struct Case {
    std::string cmd_topic;
    std::string resp_to;
    std::string report_topic;
    bool skip_storage;
  };
  // The third case uses a device topic, whose report is marked with storage strategy "skip".
  for (const Case& c : std::vector<Case>{{kCmdTopic, "", kEvtTopic, false},
                                         {kCmdTopic, kPeerTopic, kPeerTopic, false},
                                         {kDevCmdTopic, "", kDevEvtTopic, true}}) {
    SCOPED_TRACE(c.cmd_topic + " resp_to=" + c.resp_to);
    const std::string uid = Send(c.cmd_topic, Command("cmd.test.fail", c.resp_to));
    auto report = Answer(uid);
    ASSERT_TRUE(report);
    const ZentMessage& env = report->msg;
    EXPECT_EQ(report->topic, c.report_topic);
    EXPECT_EQ(env.Type, "evt.error.report");
    EXPECT_EQ(env.Service, "vlbodvar");
    EXPECT_EQ(env.ValueType, "string");
    EXPECT_EQ(std::get<std::string>(env.Value), "failed to process incoming message");
    // The report carries the processor's error and the command's topic, service and type.
    EXPECT_EQ(env.Properties, (bus::Props{{"msg", "disk full"},
                                          {"cmd_topic", c.cmd_topic},
                                          {"cmd_service", "vlbodvar"},
                                          {"cmd_type", "cmd.test.fail"}}));
    EXPECT_FALSE(env.Tags);
    EXPECT_EQ(env.Version, "1");
    EXPECT_EQ(env.Source, "vlbodvar");
    EXPECT_FALSE(env.UID.empty());
    // The report gets a new UID of its own instead of reusing the request's.
    EXPECT_NE(env.UID, uid);
    if (c.skip_storage) {
      ASSERT_TRUE(env.Storage);
      EXPECT_EQ(env.Storage->Strategy, "skip");
      EXPECT_EQ(env.Storage->SubValue, "");
    } else {
      EXPECT_FALSE(env.Storage);
    }
  }
  const auto lines = log_.WithMessage("handler failed to process incoming message");
  // One log line per case; the first case's fields are checked.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["error"], "disk full");
  EXPECT_EQ(lines[0]["type"], "cmd.test.fail");
  EXPECT_EQ(lines[0]["topic"], kCmdTopic);
}

TEST_F(RouterTest, SuccessReportOnlyWithConfirmSuccess) {
  // The processor returns an empty result, and WithConfirmSuccess makes the router publish a
  // success report for it.
  StartRouter({Route("cmd.test.quiet", [](const Message&) { return ProcessResult(); },
                     {WithConfirmSuccess()})});
  const std::string uid = Send(kCmdTopic, Command("cmd.test.quiet"));
  auto report = Answer(uid);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->topic, kEvtTopic);
  EXPECT_EQ(report->msg.Type, "evt.success.report");
  EXPECT_EQ(report->msg.ValueType, "null");
  EXPECT_EQ(report->msg.Properties, (bus::Props{{"cmd_topic", kCmdTopic},
                                                {"cmd_service", "vlbodvar"},
                                                {"cmd_type", "cmd.test.quiet"}}));
}

TEST_F(RouterTest, NothingIsPublishedForSilentErrorsEmptyRepliesAndBadRespTo) {
  StartRouter({
      Route("cmd.test.silent",
            [](const Message&) { return ProcessResult(common::Error("hidden")); },
            {WithSilentErrors()}),
      Route("cmd.test.none", [](const Message&) { return ProcessResult(); }),
      Route("cmd.test.echo", Echo),
      Route("cmd.test.fail", [](const Message&) { return ProcessResult(common::Error("x")); }),
  });
  // An unparsable "resp_to" gets no answer at all, not even on the derived address.
  const std::string bad_resp_to = "pt:j1/not-a-segment";
  for (const auto& request :
       {Command("cmd.test.silent"), Command("cmd.test.none"), Command("cmd.test.echo", bad_resp_to),
        Command("cmd.test.fail", bad_resp_to)}) {
    SCOPED_TRACE(request.Type);
    const std::string uid = Send(kCmdTopic, request);
    // Each command is handled, yet nothing at all is published.
    ASSERT_TRUE(WaitHandled(uid));
    EXPECT_TRUE(bus_->SentMessages().empty());
  }
  // Both failing processors are logged, including the silent one, so WithSilentErrors suppresses
  // only the published report.
  EXPECT_EQ(log_.WithMessage("handler failed to process incoming message").size(), 2u);
  const auto bad = log_.WithMessage("failed to parse respond to topic address");
  // One parse failure for each command with the bad resp_to: the echo and the fail case.
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0]["topic"], kCmdTopic);
  EXPECT_FALSE(bad[0]["error"].get<std::string>().empty());
}

// Eight commands block inside the processor. Five run at once, which is the worker count, and the
// other three start only as workers free up.
TEST_F(RouterTest, FiveWorkersHandleMessagesInParallel) {
  std::mutex mutex;
  std::condition_variable cv;
  int active = 0;
  int peak = 0;
  int done = 0;
  bool release = false;
  StartRouter({Route("cmd.test.block", [&](const Message&) {
    std::unique_lock lock(mutex);
    peak = std::max(peak, ++active);
    cv.notify_all();
    // The 120 s bound keeps a broken run from blocking a worker forever.
    cv.wait_for(lock, 120s, [&] { return release; });
    --active;
    ++done;
    cv.notify_all();
    return ProcessResult();
  })});
  for (int i = 0; i < 8; ++i) Send(kCmdTopic, Command("cmd.test.block"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return active == 5; }));
  }
  // The other three wait in the queue while every worker is busy.
  std::this_thread::sleep_for(300ms);
  {
    std::unique_lock lock(mutex);
    EXPECT_EQ(active, 5);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return done == 8; }));
    EXPECT_EQ(peak, 5);
  }
}

TEST_F(RouterTest, CaughtFailureIsLoggedWithStackAndTheWorkerCarriesOn) {
  std::atomic<int> panics{0};
  std::string panic_text;
  StartRouter({Route("cmd.test.boom",
                     [](const Message&) -> ProcessResult { throw std::runtime_error("boom"); }),
               Route("cmd.test.echo", Echo)},
              {[&](Config& cfg) {
                cfg.concurrency = 1;  // the worker that caught the failure answers next
                cfg.panicCallback = [&](const Message&, const std::string& failure) {
                  panic_text = failure;
                  ++panics;
                };
              }});
  // The failing command goes first. The echo sent after it is answered by the same single worker,
  // which shows the worker kept running.
  Send(kCmdTopic, Command("cmd.test.boom"));
  const std::string uid = Send(kCmdTopic, Command("cmd.test.echo"));
  ASSERT_TRUE(Answer(uid));
  EXPECT_EQ(panics.load(), 1);
  EXPECT_NE(panic_text.find("boom"), std::string::npos);
  const auto lines = log_.WithPrefix("message router: panic occurred while processing message: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0]["msg"].get<std::string>().find("std::runtime_error: boom"), std::string::npos);
  EXPECT_EQ(lines[0]["topic"], kCmdTopic);
  EXPECT_EQ(lines[0]["service"], "vlbodvar");
  EXPECT_EQ(lines[0]["type"], "cmd.test.boom");
  const std::string stack = lines[0]["stack"];
  // At least three newlines means the stack holds several frames.
  EXPECT_GE(std::count(stack.begin(), stack.end(), '\n'), 3) << stack;
}

// The transport asks the router's voters before queueing: a message no routing takes stays out
// of the queue (and wakes no worker), while a voter that throws still lets the message reach a
// worker, which reports the failure.
TEST_F(RouterTest, OnlyMessagesSomeRoutingTakesAreQueued) {
  std::atomic<int> panics{0};
  StartRouter({Route("cmd.test.echo", Echo),
               NewRouting(NewMessageHandler(ProcessorFn(Echo)), VoterFn([](const Message& m) {
                            if (m.Payload->Type == "cmd.test.throw") {
                              throw std::runtime_error("voter failed");
                            }
                            return false;
                          }))},
              {[&](Config& cfg) {
                cfg.concurrency = 1;
                cfg.panicCallback = [&](const Message&, const std::string&) { ++panics; };
              }});
  // No routing takes this type, so nothing is queued.
  EXPECT_EQ(bus_->Inject(kCmdTopic, Command("cmd.test.unknown")), 0);
  // Right type, but from another service, so ForService rejects it.
  EXPECT_EQ(bus_->Inject(kCmdTopic, bus::NewStringMessage("cmd.test.echo", "someone-else", "x")),
            0);
  // A throwing voter counts as taking the message, so it is queued and the worker reports the
  // failure through panicCallback.
  EXPECT_EQ(bus_->Inject(kCmdTopic, Command("cmd.test.throw")), 1);
  const std::string uid = Send(kCmdTopic, Command("cmd.test.echo"));
  ASSERT_TRUE(Answer(uid));
  EXPECT_EQ(panics.load(), 1);
  EXPECT_EQ(log_.WithPrefix("message router: panic occurred while processing message: ").size(),
            1u);
}

TEST_F(RouterTest, AllAcceptingRoutingsRunInOrderOnOneWorkerAndVotersShortCircuit) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> calls;
  std::atomic<int> second_voter_asked{0};
  auto record = [&](std::string name) {
    return ProcessorFn([&, name](const Message&) {
      std::lock_guard lock(mutex);
      calls.emplace_back(name, std::this_thread::get_id());
      return ProcessResult();
    });
  };
  // The second routing fails ForType before its VoterFn is reached. The third matches by topic and
  // resource type, and the fourth names another service.
  StartRouter({
      NewRouting(NewMessageHandler(record("first")), ForType("cmd.test.both")),
      NewRouting(NewMessageHandler(record("rejected")), ForType("cmd.other"),
                 VoterFn([&](const Message&) {
                   ++second_voter_asked;
                   return true;
                 })),
      NewRouting(NewMessageHandler(record("second")), ForTopic(kCmdTopic), ForResourceType("app")),
      NewRouting(NewMessageHandler(record("wrong service")), ForService("someone-else")),
  });
  const std::string uid = Send(kCmdTopic, Command("cmd.test.both"));
  // Two handled counts, one from each accepting routing.
  ASSERT_TRUE(WaitHandled(uid, 2));
  std::lock_guard lock(mutex);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "first");
  EXPECT_EQ(calls[1].first, "second");
  // Both processors ran on the same worker thread, in routing order.
  EXPECT_EQ(calls[0].second, calls[1].second);
  // The voter after a failing one was never asked.
  EXPECT_EQ(second_voter_asked.load(), 0);
}

// An on-receipt routing answers while the transport hands the message over, on its thread; a
// message that a worker routing also takes goes to the workers, where both run in order.
TEST_F(RouterTest, OnReceiptRoutingsAnswerBeforeAnyQueue) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> calls;
  auto record = [&](std::string name) {
    return ProcessorFn([&, name](const Message& request) -> ProcessResult {
      std::lock_guard lock(mutex);
      calls.emplace_back(name, std::this_thread::get_id());
      return Echo(request);
    });
  };
  Routing quick = NewRouting(NewMessageHandler(record("quick")), ForType("cmd.test.quick"));
  quick.on_receipt = true;
  Routing shared = NewRouting(NewMessageHandler(record("quick too")), ForType("cmd.test.both"));
  shared.on_receipt = true;
  StartRouter(
      {quick, shared, NewRouting(NewMessageHandler(record("worker")), ForType("cmd.test.both"))});

  const ZentMessage alone = Command("cmd.test.quick");
  // Returns 0 because the message was never queued. The answer was already published, on this
  // thread, when Inject returned.
  EXPECT_EQ(bus_->Inject(kCmdTopic, alone), 0);
  ASSERT_EQ(bus_->SentMessages().size(), 1u) << "answered before the hand-over returned";
  EXPECT_EQ(bus_->SentMessages()[0].msg.CorrelationID, alone.UID);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second, std::this_thread::get_id());
    calls.clear();
  }

  // This type is also taken by a worker routing, so the whole message goes to a worker. There the
  // on-receipt routing and the worker routing run in routing order, off the test thread.
  const std::string both = Send(kCmdTopic, Command("cmd.test.both"));
  ASSERT_TRUE(WaitHandled(both, 2));
  std::lock_guard lock(mutex);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "quick too");
  EXPECT_EQ(calls[1].first, "worker");
  EXPECT_EQ(calls[0].second, calls[1].second);
  EXPECT_NE(calls[0].second, std::this_thread::get_id());
}

TEST_F(RouterTest, StartAndStopErrorsAndRestart) {
  StartRouter({Route("cmd.test.echo", Echo)});
  // A running router registers one channel on the bus.
  EXPECT_EQ(bus_->ChannelCount(), 1u);
  common::Error err = router_->Start();
  ASSERT_TRUE(err);
  // A second Start fails with kAlreadyRunning.
  EXPECT_EQ(err.Message(), kAlreadyRunning);

  ASSERT_FALSE(router_->Stop());
  // Stop unregisters the channel, so injected messages reach no one.
  EXPECT_EQ(bus_->ChannelCount(), 0u);
  EXPECT_EQ(bus_->Inject(kCmdTopic, Command("cmd.test.echo")), 0)
      << "a stopped router reads nothing";
  err = router_->Stop();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), kNotRunning);

  // A stopped router starts again, registers its channel again and serves.
  ASSERT_FALSE(router_->Start());
  EXPECT_EQ(bus_->ChannelCount(), 1u);
  const std::string uid = Send(kCmdTopic, Command("cmd.test.echo"));
  EXPECT_TRUE(Answer(uid));
}

TEST(RouterHelpers, WrapPutsVotersFirstAndCombineKeepsOrder) {
  auto handler = NewMessageHandler(ProcessorFn([](const Message&) { return ProcessResult(); }));
  auto a = ForType("a");
  auto b = ForService("b");
  // Wrap puts the new voter b ahead of the existing voter a and keeps the handler.
  Routing wrapped = NewRouting(handler, a).Wrap(b);
  ASSERT_EQ(wrapped.voters.size(), 2u);
  EXPECT_EQ(wrapped.voters[0], b);
  EXPECT_EQ(wrapped.voters[1], a);
  EXPECT_EQ(wrapped.handler, handler);

  // Combine flattens the lists in order and skips the empty one, so combined[1] is the wrapped
  // routing with its two voters.
  auto combined = Combine({{NewRouting(handler, a)}, {}, {wrapped, NewRouting(handler)}});
  ASSERT_EQ(combined.size(), 3u);
  EXPECT_EQ(combined[1].voters.size(), 2u);
}

TEST(RouterHelpers, LockerRefusalIsReportedAndUnlockFollowsEveryGrant) {
  // Grants the lock once until Unlock. std::exchange returns the old flag and sets it false, so a
  // second Lock gets ErrAlreadyRunning.
  struct Locker : internal::locker::Locker {
    bool free = true;
    int unlocks = 0;
    using internal::locker::Locker::Lock;
    common::Error Lock(const bus::Message&, std::stop_token) override {
      return std::exchange(free, false) ? common::Error() : internal::locker::ErrAlreadyRunning();
    }
    void Unlock() override {
      ++unlocks;
      free = true;
    }
  };
  auto locker = std::make_shared<Locker>();
  bool inner_refused = false;
  MessageHandlerPtr handler;
  // The processor calls its own handler while holding the lock. The nested call is refused with a
  // reply whose msg property is kLockerRefused, and the outer call then fails.
  handler = NewMessageHandler(ProcessorFn([&](const Message& m) -> ProcessResult {
                                // Overlapping work on the same handler is refused.
                                auto nested = handler->Handle(m);
                                inner_refused = nested && nested->Payload->Properties->at("msg") ==
                                                              kLockerRefused;
                                return common::Error("outer failed");
                              }),
                              WithLocker(locker));
  Message request;
  request.Topic = kCmdTopic;
  request.Addr = std::make_shared<bus::Address>(bus::NewAddressFromString(kCmdTopic).value());
  request.Payload = std::make_shared<ZentMessage>(Command("cmd.test.lock"));
  auto reply = handler->Handle(request);
  handler.reset();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(inner_refused);
  EXPECT_EQ(reply->Payload->Properties->at("msg"), "outer failed");
  // Exactly one unlock, for the outer grant. The refused nested call released nothing.
  EXPECT_EQ(locker->unlocks, 1);
  EXPECT_TRUE(locker->free);
}

// The program's operation lock: while a long operation holds it, a routed command is refused
// with an error report, and the route releases it again after its own run.
TEST_F(RouterTest, RoutesShareTheProgramsOperationLock) {
  std::shared_ptr<internal::locker::Locker> locker = internal::locker::NewLocker();
  StartRouter({Route("cmd.test.locked", Echo, {WithLocker(locker)})});
  // No error means the lock was granted and is now held by the test.
  ASSERT_FALSE(locker->Lock(Message{}));  // an operation elsewhere holds the lock
  auto refused = Answer(Send(kCmdTopic, Command("cmd.test.locked")));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->msg.Type, "evt.error.report");
  // The route could not take the lock, so the command was answered with the locker's refusal text.
  EXPECT_EQ(refused->msg.Properties->at("msg"), kLockerRefused);
  locker->Unlock();

  auto served = Answer(Send(kCmdTopic, Command("cmd.test.locked")));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->msg.Type, "evt.test.echo");
  // Locking succeeds again, so the route unlocked after its run.
  EXPECT_FALSE(locker->Lock(Message{})) << "the route released the lock";
}

// The router over the real transport: its queue is fed by the broker connection.
TEST(RouterOverBrokerTest, AnswersThroughTheBroker) {
  // The transport subscribes to all command topics and the peer listens on response topics, both
  // through the broker.
  testing::MosquittoBroker broker;
  auto transport = testing::ConnectedTransport(broker.uri());
  ASSERT_FALSE(transport->Subscribe("pt:j1/mt:cmd/#"));
  testing::BusPeer peer{broker.uri(), {"pt:j1/mt:rsp/#"}};
  auto router = NewRouter(transport, "main_router", {Route("cmd.test.echo", Echo)});
  ASSERT_FALSE(router->Start());
  // resp_to is the peer's topic, so the reply travels back through the broker to the peer.
  const std::string uid = peer.Send(kCmdTopic, Command("cmd.test.echo", kPeerTopic));
  auto reply = peer.AwaitAnswer(uid);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Topic, kPeerTopic);
  EXPECT_EQ(reply->Payload->Type, "evt.test.echo");
  ASSERT_FALSE(router->Stop());
  // The router is stopped before the transport that feeds it.
  transport->Stop();
}

}  // namespace
}  // namespace vlbodvar::framework::router
