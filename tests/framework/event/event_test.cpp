/*
 * Tests events (a domain, a class and an optional std::any payload), filters over them, and the
 * Manager that fans events out to per-subscriber EventQueues. Subscribe registers a queue of fixed
 * capacity and a filter list under an id. Publish offers each event to every queue whose filters
 * all accept it, and drops it with a warning when a queue is full. WaitFor returns a one-slot
 * queue that receives the first matching event, or nullptr on timeout, on a stop request, or when
 * the manager goes away, with one timer serving all open waits. FakeClock drives time and
 * LogCapture collects the warnings.
 */
#include "framework/event/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace vlbodvar::framework::event {
namespace {

using namespace std::chrono_literals;

// Polls every 2ms for up to 20s of real time, then checks once more after the deadline.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

std::string Describe(const EventPtr& e) {
  // Shows an event as "domain/class", and a null one as "(none)".
  return e ? e->Domain() + "/" + e->Class() : "(none)";
}

TEST(EventTest, EventsCarryDomainClassAndPayload) {
  auto plain = New("config", "configuration_change");
  EXPECT_EQ(plain->Domain(), "config");
  EXPECT_EQ(plain->Class(), "configuration_change");
  // An event made without a payload has none, so PayloadOf returns nullptr.
  EXPECT_EQ(PayloadOf(*plain), nullptr);

  auto with = NewWithPayload("hub_update_registry", "refresh", std::string("manifest"));
  EXPECT_EQ(with->Domain(), "hub_update_registry");
  EXPECT_EQ(with->Class(), "refresh");
  const std::any* payload = PayloadOf(*with);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*payload), "manifest");
}

TEST(EventTest, Filters) {
  struct Case {
    const char* name;
    Filter filter;
    EventPtr e;
    bool want;
  };
  const auto refresh = New("hub_update_registry", "refresh");
  // Domain and class match exactly and are case-sensitive. And({}) accepts every event, and
  // FilterFn wraps any callable; "refresh" has 7 characters.
  const std::vector<Case> cases = {
      {"domain match", WaitForDomain("hub_update_registry"), refresh, true},
      {"domain is case-sensitive", WaitForDomain("Hub_Update_Registry"), refresh, false},
      {"domain is not a prefix match", WaitForDomain("hub_update"), refresh, false},
      {"class match", WaitForClass("refresh"), refresh, true},
      {"class refuses other class", WaitForClass("refresh"), New("hub_update_registry", "refresh2"),
       false},
      {"empty and accepts all", And({}), New("", ""), true},
      {"and of both", And({WaitForDomain("hub_update_registry"), WaitForClass("refresh")}), refresh,
       true},
      {"and refuses on one", And({WaitForDomain("hub_update_registry"), WaitForClass("refresh")}),
       New("hub_update_registry", "refresh2"), false},
      {"plain function", FilterFn([](const Event& e) { return e.Class().size() == 7; }), refresh,
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter(*c.e), c.want) << c.name;
}

TEST(EventTest, AndStopsAtTheFirstRefusal) {
  std::vector<int> asked;
  auto f = And({[&](const Event&) {
                  asked.push_back(1);
                  return true;
                },
                [&](const Event&) {
                  asked.push_back(2);
                  return false;
                },
                [&](const Event&) {
                  asked.push_back(3);
                  return true;
                }});
  EXPECT_FALSE(f(*New("d", "c")));
  // Filters run in order, and the third is never asked once the second refuses.
  EXPECT_EQ(asked, (std::vector<int>{1, 2}));
}

TEST(ManagerTest, PublishReachesEverySubscriberWhoseFiltersAccept) {
  auto bus = NewManager();
  // Publishing with no subscribers does nothing.
  bus->Publish(New("config", "configuration_change"));  // nobody listens: nothing happens

  // A subscription with no filters receives every event. The others need all of their filters to
  // accept.
  auto all = bus->Subscribe("all", 10);
  auto config = bus->Subscribe("config", 10, {WaitForDomain("config")});
  auto refresh = bus->Subscribe("refresh", 10,
                                {WaitForDomain("hub_update_registry"), WaitForClass("refresh")});

  bus->Publish(New("config", "configuration_change"));
  bus->Publish(New("hub_update_registry", "refresh2"));
  bus->Publish(New("hub_update_registry", "refresh"));
  bus->Publish(nullptr);  // ignored

  auto drain = [](EventQueue& q) {
    std::vector<std::string> got;
    while (auto e = q.Take(0ms)) got.push_back(Describe(*e));
    return got;
  };
  EXPECT_EQ(drain(*all),
            (std::vector<std::string>{"config/configuration_change", "hub_update_registry/refresh2",
                                      "hub_update_registry/refresh"}));
  EXPECT_EQ(drain(*config), (std::vector<std::string>{"config/configuration_change"}));
  EXPECT_EQ(drain(*refresh), (std::vector<std::string>{"hub_update_registry/refresh"}));
}

TEST(ManagerTest, FullQueueDropsTheEventWithAWarningAndSparesOthers) {
  testing::LogCapture logs;
  auto bus = NewManager();
  // Capacity 1 keeps the first event and drops the second. The other queue, with room for 5,
  // receives both.
  auto slow = bus->Subscribe("slow-reader", 1);
  auto other = bus->Subscribe("other", 5);

  bus->Publish(New("hub_update_registry", "refresh"));
  bus->Publish(New("config", "configuration_change"));

  EXPECT_EQ(Describe(*slow->Take(0ms)), "hub_update_registry/refresh");
  EXPECT_FALSE(slow->Take(0ms).has_value());
  EXPECT_EQ(other->Size(), 2u);

  const auto warnings = logs.WithMessage(
      "event manager: event subscriber ID slow-reader is busy, an event for domain config and "
      "class configuration_change was dropped");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("level", ""), "warning");
  // The dropped event produces one warning and no other log line.
  EXPECT_EQ(logs.Lines().size(), 1u);
}

TEST(ManagerTest, SubscribingTwiceKeepsTheFirstQueueAndFilters) {
  auto bus = NewManager();
  auto first = bus->Subscribe("dup", 1, {WaitForDomain("a")});
  // A second Subscribe under the same id returns the first queue. The queue keeps capacity 1 and
  // filter domain "a", so the "b" event is not delivered.
  auto second = bus->Subscribe("dup", 10, {WaitForDomain("b")});
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->Capacity(), 1u);
  bus->Publish(New("b", "x"));
  bus->Publish(New("a", "x"));
  EXPECT_EQ(Describe(*first->Take(0ms)), "a/x");
  EXPECT_FALSE(first->Take(0ms).has_value());
}

TEST(ManagerTest, UnsubscribeStopsDeliveryButLeavesTheQueueOpen) {
  auto bus = NewManager();
  auto q = bus->Subscribe("gone", 5);
  bus->Publish(New("d", "1"));
  // Unsubscribing an unknown id does nothing. The queue keeps its earlier event and stays open,
  // but receives nothing new.
  bus->Unsubscribe("gone");
  bus->Unsubscribe("never-there");
  bus->Publish(New("d", "2"));
  EXPECT_FALSE(q->Closed());
  EXPECT_EQ(Describe(*q->Take(0ms)), "d/1");
  EXPECT_FALSE(q->Take(0ms).has_value());

  // The id can subscribe afresh and gets a new queue.
  auto again = bus->Subscribe("gone", 5);
  EXPECT_NE(again, q);
}

// A WaitFor subscription is gone once more matching events than its buffer holds no longer
// produce "busy" warnings.
void ExpectWaiterUnsubscribed(Manager& bus, const testing::LogCapture& logs,
                              const std::function<EventPtr()>& make) {
  EXPECT_TRUE(Eventually([&] {
    const size_t before = logs.WithPrefix("event manager: event subscriber ID ").size();
    for (int i = 0; i < 11; ++i) bus.Publish(make());
    return logs.WithPrefix("event manager: event subscriber ID ").size() == before;
  })) << "the waiter never unsubscribed";
}

TEST(ManagerTest, WaitForDeliversTheFirstMatchingEvent) {
  testing::LogCapture logs;
  auto bus = NewManager();
  // The waiter's queue holds exactly one value.
  auto result =
      bus->WaitFor(20s, {And({WaitForDomain("hub_update_registry"), WaitForClass("refresh")})});
  EXPECT_EQ(result->Capacity(), 1u);

  bus->Publish(New("hub_update_registry", "refresh2"));
  bus->Publish(NewWithPayload("hub_update_registry", "refresh", 7));
  bus->Publish(NewWithPayload("hub_update_registry", "refresh", 8));

  auto got = result->Take(20s);
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(Describe(*got), "hub_update_registry/refresh");
  // The first match, with payload 7, wins. The one with payload 8 is not delivered.
  EXPECT_EQ(std::any_cast<int>(*PayloadOf(**got)), 7);
  EXPECT_FALSE(result->Take(50ms).has_value()) << "exactly one value";

  ExpectWaiterUnsubscribed(*bus, logs, [] { return New("hub_update_registry", "refresh"); });
}

TEST(ManagerTest, WaitForTimesOutWithTheEmptyValue) {
  testing::LogCapture logs;
  // Both a zero and a 30ms timeout must end with nullptr, and must then unsubscribe the waiter.
  for (const auto timeout : {0ms, 30ms}) {
    auto bus = NewManager();
    auto result = bus->WaitFor(timeout, {WaitForDomain("never")});
    bus->Publish(New("other", "x"));
    auto got = result->Take(20s);
    ASSERT_TRUE(got.has_value()) << "a value always arrives";
    EXPECT_EQ(*got, nullptr) << "timeout " << timeout.count() << "ms";
    ExpectWaiterUnsubscribed(*bus, logs, [] { return New("never", "x"); });
  }
}

TEST(ManagerTest, ConcurrentPublishersSubscribersAndWaiters) {
  // Only errors are captured, so the busy warnings from full queues stay out of the log.
  testing::LogCapture quiet(log::Level::kError);  // full queues are expected here
  auto bus = NewManager();
  std::vector<std::shared_ptr<EventQueue>> results;
  // Twenty waiters on "load" while two threads publish 500 load events each. Every waiter must end
  // with a real event, not nullptr.
  for (int i = 0; i < 20; ++i) results.push_back(bus->WaitFor(20s, {WaitForDomain("load")}));
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < 500; ++i) bus->Publish(New("load", std::to_string(p)));
    });
  }
  // Meanwhile ids sub-0 to sub-6 are subscribed and unsubscribed over and over, concurrently with
  // the publishing.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      const std::string id = "sub-" + std::to_string(i % 7);
      auto q = bus->Subscribe(id, 3, {WaitForDomain("load")});
      (void)q->Take(0ms);
      bus->Unsubscribe(id);
    }
  });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    auto got = r->Take(20s);
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(*got, nullptr);
  }
}

// Nothing of a wait outlives the manager: a manager that goes answers its open waits as timed
// out and leaves no thread behind that holds it.
TEST(ManagerTest, AManagerThatGoesAnswersItsOpenWaits) {
  std::weak_ptr<Manager> weak;
  std::shared_ptr<EventQueue> result;
  {
    auto bus = NewManager();
    weak = bus;
    // No filters are given. The manager goes out of scope while this 20ms wait is still open.
    result = bus->WaitFor(20ms);
  }
  auto got = result->Take(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  // The manager must eventually be freed, so no timer thread may keep a reference to it.
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

int ThreadsOfThisProcess() {
  // Counts this process's threads through /proc/self/task, which is specific to Linux.
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

// However many waits are open, one timer keeps their time: waits do not cost a thread each.
TEST(ManagerTest, ManyWaitsShareOneTimerAndEachEndsAtItsOwnTime) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto bus = NewManager(clock);
  std::vector<std::shared_ptr<EventQueue>> hours;
  // The count is taken once the first wait has started the timer (and a sanitizer its own
  // helper thread).
  hours.push_back(bus->WaitFor(1h, {WaitForDomain("never")}));
  const int threads_with_timer = ThreadsOfThisProcess();
  for (int i = 1; i < 50; ++i) hours.push_back(bus->WaitFor(1h, {WaitForDomain("never")}));
  auto three = bus->WaitFor(3s, {WaitForDomain("never")});
  auto one = bus->WaitFor(1s, {WaitForDomain("never")});
  auto two = bus->WaitFor(2s, {WaitForDomain("d")});
  // Fifty more waits, 49 of an hour and three short ones, must not add threads beyond the count
  // taken after the first.
  EXPECT_LE(ThreadsOfThisProcess(), threads_with_timer);

  clock->Advance(1s);
  auto got = one->Take(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  // After 1s, only the 1s wait ends; the 2s and 3s waits have no value yet.
  EXPECT_FALSE(two->Take(20ms).has_value());
  EXPECT_FALSE(three->Take(0ms).has_value());

  bus->Publish(New("d", "c"));  // answers the 2 s wait before its time
  got = two->Take(20s);
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  clock->Advance(1s);
  EXPECT_FALSE(three->Take(20ms).has_value());
  clock->Advance(1s);
  got = three->Take(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);

  // After 3s, the hour waits are still open. One more hour ends all fifty of them with nullptr.
  EXPECT_FALSE(hours[0]->Take(0ms).has_value());
  clock->Advance(1h);
  for (auto& hour : hours) {
    got = hour->Take(20s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, nullptr);
  }
}

// A stop of the caller ends its wait at once with the empty value; other waits go on.
TEST(ManagerTest, AStopEndsOnlyTheWaitItWasGivenTo) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto bus = NewManager(clock);
  std::stop_source stop;
  // The stop token belongs to this wait only; the other wait gets none.
  auto stopped = bus->WaitFor(1h, {WaitForDomain("d")}, stop.get_token());
  auto other = bus->WaitFor(1h, {WaitForDomain("d")});
  stop.request_stop();
  auto got = stopped->Take(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  EXPECT_FALSE(other->Take(20ms).has_value());

  std::stop_source already;
  already.request_stop();
  // A token that is already stopped ends the wait at once with nullptr, even with an empty filter
  // list.
  got = bus->WaitFor(1h, {}, already.get_token())->Take(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);

  bus->Publish(New("d", "c"));
  got = other->Take(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(*got, nullptr);
}

// The time-out runs on monotonic time: a wall-clock jump neither ends nor stretches it.
TEST(ManagerTest, WaitForTimesOutOnMonotonicTime) {
  auto clock = std::make_shared<testing::FakeClock>();
  auto bus = NewManager(clock);
  auto result = bus->WaitFor(1h, {WaitForDomain("never")});
  // Waits until the timer sleeps on the fake clock, so the jump reaches a wait already in
  // progress.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  // Set jumps the wall clock 48h ahead. Only the Advance calls that follow move the wait toward
  // its hour.
  clock->Set(clock->Now() + 48h);
  clock->Advance(1h - 1s);
  EXPECT_FALSE(result->Take(20ms).has_value());
  clock->Advance(1s);
  auto got = result->Take(20s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
}

// A matching event ends the waiter's timer at once: nothing is left waiting out the hour.
TEST(ManagerTest, MatchingEventEndsTheWaitersTimer) {
  auto clock = std::make_shared<testing::FakeClock>();
  std::weak_ptr<Manager> weak;
  std::shared_ptr<EventQueue> result;
  {
    auto bus = NewManager(clock);
    weak = bus;
    result = bus->WaitFor(1h, {WaitForDomain("d")});
    // The event answers the wait. The manager goes out of scope while the hour has barely started.
    bus->Publish(New("d", "c"));
  }
  auto got = result->Take(20s);
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  // The manager must be freed without the fake clock advancing, so the answered wait's timer must
  // have let go of it.
  EXPECT_TRUE(Eventually([&] { return weak.expired(); })) << "the timer still holds the manager";
}

}  // namespace
}  // namespace vlbodvar::framework::event
