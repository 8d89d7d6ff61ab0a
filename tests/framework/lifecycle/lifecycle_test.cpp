/*
 * Tests Lifecycle, which stores app, connection, config and auth states and puts an event into
 * each subscriber's bounded queue when a setter changes a value. Subscriptions are keyed by id, so
 * Subscribe, Unsubscribe and WaitFor under the same id share one queue. WaitFor reads the current
 * state first, then consumes queued events until the awaited type and state arrive, and removes
 * its subscription before returning. A full queue loses the event for that listener alone and logs
 * a warning. The last test runs setters, readers and waiters at once to show they finish together.
 */
#include "framework/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace vlbodvar::framework::lifecycle {
namespace {

using namespace std::chrono_literals;

// Take(0ms) does not wait, so the loop ends as soon as the queue is empty. Each event is flattened
// to text so whole sequences compare at once; for example, the app change to STARTING with reason
// boot becomes "APP_STATE=STARTING reason:boot".
std::vector<std::string> Drain(SystemEventQueue& q) {
  std::vector<std::string> got;
  while (auto e = q.Take(0ms)) {
    std::string text = e->type + "=" + e->state;
    for (const auto& [k, v] : e->params) text += " " + k + ":" + v;
    got.push_back(text);
  }
  return got;
}

TEST(LifecycleTest, SettersStoreAndAnnounceOnlyChanges) {
  Lifecycle lc;
  auto q = lc.Subscribe("listener", 20);

  lc.SetAppState(kAppStarting, {{"reason", "boot"}});
  lc.SetAppState(kAppStarting, {{"reason", "again"}});  // unchanged: no event
  lc.SetConnectionState("CONNECTED");
  lc.SetConnectionState("CONNECTED");
  lc.SetConfigState("CONFIGURED");
  lc.SetAuthState("AUTHENTICATED");
  lc.SetAppState(kAppTerminating);
  // Clearing auth to the empty string still counts as a change, so it is announced with an empty
  // state after the equals sign.
  lc.SetAuthState("");

  EXPECT_EQ(Drain(*q), (std::vector<std::string>{
                           "APP_STATE=STARTING reason:boot",
                           "CONN_STATE=CONNECTED",
                           "CONFIG_STATE=CONFIGURED",
                           "AUTH_STATE=AUTHENTICATED",
                           "APP_STATE=TERMINATING",
                           "AUTH_STATE=",
                       }));
  EXPECT_EQ(lc.AppState(), "TERMINATING");
  EXPECT_EQ(lc.ConnectionState(), "CONNECTED");
  EXPECT_EQ(lc.ConfigState(), "CONFIGURED");
  EXPECT_EQ(lc.AuthState(), "");
}

TEST(LifecycleTest, GetStateByTypeName) {
  Lifecycle lc;
  lc.SetAppState("STARTING");
  lc.SetConnectionState("c");
  lc.SetConfigState("f");
  lc.SetAuthState("a");
  // Type names must match exactly: lower-case app_state and the longer spelling CONNECTION_STATE
  // read as empty, just like the empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"APP_STATE", "STARTING"},
      {"CONN_STATE", "c"},
      {"CONFIG_STATE", "f"},
      {"AUTH_STATE", "a"},
      {"app_state", ""},
      {"CONNECTION_STATE", ""},
      {"", ""},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(lc.GetState(type), want) << type;
}

TEST(LifecycleTest, AllStatesAsJson) {
  Lifecycle lc;
  // A fresh Lifecycle reports all six keys as empty strings, in this order, including the two
  // last-error keys that no setter here touches.
  EXPECT_EQ(common::WriteJson(common::Json(lc.GetAllStates())),
            R"({"app":"","connection":"","config":"","auth":"","last_error_text":"",)"
            R"("last_error_code":""})");
  lc.SetAppState("STARTING");
  lc.SetAuthState("<none>");
  EXPECT_EQ(common::WriteJson(common::Json(lc.GetAllStates())),
            R"({"app":"STARTING","connection":"","config":"","auth":"\u003cnone\u003e",)"
            R"("last_error_text":"","last_error_code":""})");

  // Reading back into AppStates matches APP and Connection whatever their case, ignores unknown,
  // and leaves the missing config empty.
  auto parsed = common::ParseJson(R"({"APP":"x","Connection":"y","unknown":1})");
  ASSERT_TRUE(parsed.ok());
  const auto states = parsed.value().get<AppStates>();
  EXPECT_EQ(states.app, "x");
  EXPECT_EQ(states.connection, "y");
  EXPECT_EQ(states.config, "");
}

TEST(LifecycleTest, BusyListenerLosesEventsWithAWarningAndSparesOthers) {
  testing::LogCapture logs;
  Lifecycle lc;
  // With capacity 1, slow is full after the first change, so the second change is dropped for it
  // alone while other, with capacity 5, still holds both events.
  auto slow = lc.Subscribe("slow", 1);
  auto other = lc.Subscribe("other", 5);
  lc.SetAppState("STARTING");
  lc.SetConnectionState("DISCONNECTED");

  EXPECT_EQ(Drain(*slow), (std::vector<std::string>{"APP_STATE=STARTING"}));
  EXPECT_EQ(other->Size(), 2u);
  const auto warnings = logs.WithMessage(
      "lifecycle: state event listener for ID slow is busy, state change event CONN_STATE for "
      "DISCONNECTED was dropped");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("level", ""), "warning");
}

TEST(LifecycleTest, SubscribeTwiceSharesTheQueueAndUnsubscribeLeavesItOpen) {
  Lifecycle lc;
  auto first = lc.Subscribe("id", 2);
  // A second Subscribe under an id already in use returns the existing queue and ignores the new
  // capacity of 9.
  EXPECT_EQ(lc.Subscribe("id", 9), first);
  lc.SetAppState("A");
  lc.Unsubscribe("id");
  lc.Unsubscribe("unknown");
  lc.SetAppState("B");
  // Unsubscribe detaches the queue without closing it: A, queued earlier, can still be drained,
  // but B, set afterwards, never arrives. Unsubscribing an unknown id has no visible effect.
  EXPECT_FALSE(first->Closed());
  EXPECT_EQ(Drain(*first), (std::vector<std::string>{"APP_STATE=A"}));
  // Once the id is gone, subscribing again creates a new queue.
  EXPECT_NE(lc.Subscribe("id", 2), first);
}

TEST(LifecycleTest, WaitForReturnsAtOnceWhenTheStateIsAlreadyThere) {
  Lifecycle lc;
  lc.SetConnectionState("CONNECTED");
  lc.WaitFor("waiter", kConnState, "CONNECTED");
  lc.WaitFor("waiter", "NO_SUCH_TYPE", "");  // unknown types read as the empty state
  // WaitFor returned at once, and a fresh queue of capacity 3 shows it left no subscription behind
  // under waiter.
  EXPECT_EQ(lc.Subscribe("waiter", 3)->Capacity(), 3u) << "no listener was left behind";
}

TEST(LifecycleTest, WaitForBlocksUntilTheAwaitedStateAndThenUnsubscribes) {
  Lifecycle lc;
  // Listening under the waiter's id up front makes it see every change below; the queue is
  // large enough that none is dropped.
  lc.Subscribe("waiter", 10);
  lc.SetConnectionState("RUNNING");
  lc.SetAppState("running");
  lc.SetAppState("STARTING");
  // All of these are queued before WaitFor starts, and none matches: RUNNING arrives under other
  // types, and the app states differ, including lower-case running.
  lc.SetConfigState("RUNNING");

  std::atomic<bool> returned{false};
  auto waiter = std::async(std::launch::async, [&] {
    lc.WaitFor("waiter", kAppState, "RUNNING");
    returned = true;
  });
  // The pause gives the waiter time to read the current state and consume the queued non-matching
  // events.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load()) << "other types and states are consumed and ignored";
  lc.SetAppState("RUNNING");
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  // Getting capacity 4 here, rather than the existing queue of 10, shows the subscription under
  // waiter was removed.
  EXPECT_EQ(lc.Subscribe("waiter", 4)->Capacity(), 4u) << "the waiter unsubscribed";
}

TEST(LifecycleTest, ConcurrentSettersReadersAndWaiters) {
  testing::LogCapture quiet(log::Level::kError);
  Lifecycle lc;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(
        std::launch::async, [&lc, i] { lc.WaitFor("w" + std::to_string(i), kAuthState, "DONE"); }));
  }
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) lc.SetAppState(std::to_string(i), {{"i", std::to_string(i)}});
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) lc.SetConnectionState(std::to_string(i % 3));
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      (void)lc.GetAllStates();
      (void)lc.GetState(kConnState);
      // The reader gets a queue of capacity 2 under the same id, and every tenth pass unsubscribes
      // it, so subscribing, taking and unsubscribing interleave with the setters on the other
      // threads.
      auto q = lc.Subscribe("reader", 2);
      (void)q->Take(0ms);
      if (i % 10 == 0) lc.Unsubscribe("reader");
    }
  });
  for (auto& t : threads) t.join();
  // A waiter still busy with the flood may lose one announcement of "DONE" to its full queue, so
  // keep announcing until every waiter has returned.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (auto& w : waiters) {
    while (w.wait_for(1ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      // Setting the empty state first makes the next DONE a real change; a repeated value would
      // not be announced at all.
      lc.SetAuthState("");
      lc.SetAuthState("DONE");
    }
    ASSERT_EQ(w.wait_for(0ms), std::future_status::ready);
  }
}

}  // namespace
}  // namespace vlbodvar::framework::lifecycle
