#include "internal/locker/locker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace vlbodvar::internal::locker {
namespace {

using namespace std::chrono_literals;

bus::Message Msg(const std::string& topic, bool blocking) {
  auto payload = std::make_shared<bus::ZentMessage>();
  if (blocking) payload->WithProperty("blocking_op", "");
  bus::Message message;
  message.Topic = topic;
  message.Payload = payload;
  return message;
}

// Waits until `count` callers have queued (the locker logs each queueing at trace level).
void AwaitQueued(const testing::LogCapture& logs, size_t count) {
  for (int i = 0; i < 2000; ++i) {
    if (logs.WithPrefix("locker: queued blocking message").size() >= count) return;
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "waiters did not queue";
}

TEST(LockerTest, BusyLockRefusesMessagesThatDoNotWait) {
  OperationLocker locker;
  bus::Message no_payload;  // a message without an envelope cannot ask to wait
  ASSERT_FALSE(locker.Lock(Msg("t", false)));
  for (const auto& message : {Msg("t", false), no_payload}) {
    common::Error err = locker.Lock(message);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(ErrAlreadyRunning()));
    EXPECT_EQ(err.Message(), "another operation is already running, skipping message");
  }
  locker.Unlock();
  EXPECT_FALSE(locker.Lock(Msg("t", false))) << "unlock with nobody waiting frees the lock";
  locker.Unlock();
  locker.Unlock();  // releasing a free lock leaves it free
  EXPECT_FALSE(locker.Lock(Msg("t", false)));
}

// Blocking waiters run one after another in arrival order; while they wait, the held lock still
// refuses messages that do not ask to wait. Some rounds try to slip a new caller in right after
// an unlock: the lock goes straight to the first waiter, so the newcomer never overtakes one.
TEST(LockerTest, BlockingWaitersRunInArrivalOrder) {
  for (bool interpose : {false, true}) {
    for (int round = 0; round < (interpose ? 20 : 1); ++round) {
      testing::LogCapture logs(log::Level::kTrace);
      OperationLocker locker;
      ASSERT_FALSE(locker.Lock(Msg("holder", false)));

      std::mutex order_mu;
      std::vector<std::string> order;
      std::vector<std::thread> waiters;
      for (int i = 0; i < 3; ++i) {
        std::string topic = "w" + std::to_string(i);
        waiters.emplace_back([&locker, &order_mu, &order, topic] {
          ASSERT_FALSE(locker.Lock(Msg(topic, true)));
          {
            std::lock_guard lock(order_mu);
            order.push_back(topic);
          }
          locker.Unlock();
        });
        AwaitQueued(logs, static_cast<size_t>(i) + 1);
      }
      EXPECT_TRUE(locker.Lock(Msg("impatient", false)).Is(ErrAlreadyRunning()));
      EXPECT_EQ(logs.WithMessage("locker: queued blocking message 'w2'").size(), 1u);

      locker.Unlock();
      if (interpose && !locker.Lock(Msg("interposer", false))) {
        // Only possible once every waiter has had its turn.
        std::lock_guard lock(order_mu);
        EXPECT_EQ(order.size(), 3u) << "the interposer overtook a waiter";
        locker.Unlock();
      }
      for (auto& t : waiters) t.join();
      EXPECT_EQ(order, (std::vector<std::string>{"w0", "w1", "w2"}))
          << "interpose=" << interpose << " round " << round;
      EXPECT_FALSE(locker.Lock(Msg("after", false)));
    }
  }
}

// A burst of 16 waiters is served strictly in the order they queued, however the threads are
// scheduled once woken.
TEST(LockerTest, SixteenWaitersAreServedInArrivalOrder) {
  testing::LogCapture logs(log::Level::kTrace);
  OperationLocker locker;
  ASSERT_FALSE(locker.Lock(Msg("holder", false)));
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_FALSE(locker.Lock(Msg("w" + std::to_string(i), true)));
      {
        std::lock_guard lock(order_mu);
        order.push_back(i);
      }
      std::this_thread::yield();
      locker.Unlock();
    });
    AwaitQueued(logs, static_cast<size_t>(i) + 1);
  }
  locker.Unlock();
  for (auto& t : waiters) t.join();
  std::vector<int> expected(16);
  for (int i = 0; i < 16; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// The queue of waiters is capped; a waiting message beyond the cap is refused at once, and a
// place frees as soon as a waiter gets the lock.
TEST(LockerTest, WaitersBeyondTheCapAreRefused) {
  testing::LogCapture logs(log::Level::kTrace);
  OperationLocker locker(2);
  ASSERT_FALSE(locker.Lock(Msg("holder", false)));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&locker] {
      ASSERT_FALSE(locker.Lock(Msg("w", true)));
      locker.Unlock();
    });
    AwaitQueued(logs, static_cast<size_t>(i) + 1);
  }
  EXPECT_EQ(locker.Waiters(), 2u);
  EXPECT_TRUE(locker.Lock(Msg("third", true)).Is(ErrAlreadyRunning()));
  EXPECT_EQ(locker.Waiters(), 2u);
  locker.Unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(locker.Waiters(), 0u);
  EXPECT_FALSE(locker.Lock(Msg("after", false)));
  EXPECT_EQ(OperationLocker::kDefaultMaxWaiters, 32u);
}

// A waiter whose stop is requested leaves the queue; the lock then goes to the next one.
TEST(LockerTest, StoppedWaiterLeavesTheQueue) {
  testing::LogCapture logs(log::Level::kTrace);
  OperationLocker locker;
  ASSERT_FALSE(locker.Lock(Msg("holder", false)));
  std::stop_source stop;
  common::Error cancelled;
  std::thread first([&] { cancelled = locker.Lock(Msg("first", true), stop.get_token()); });
  AwaitQueued(logs, 1);
  bool second_ran = false;
  std::thread second([&] {
    ASSERT_FALSE(locker.Lock(Msg("second", true)));
    second_ran = true;
    locker.Unlock();
  });
  AwaitQueued(logs, 2);
  stop.request_stop();
  first.join();
  EXPECT_TRUE(cancelled.Is(ErrWaitCancelled()));
  EXPECT_EQ(locker.Waiters(), 1u);
  locker.Unlock();
  second.join();
  EXPECT_TRUE(second_ran);
  EXPECT_FALSE(locker.Lock(Msg("after", false)));
}

}  // namespace
}  // namespace vlbodvar::internal::locker
