#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace vlbodvar::common {
namespace {

using namespace std::chrono_literals;

// Jobs run on the fixed workers; with every worker busy, the queue takes exactly its capacity
// and refuses the rest at once; closing lets the queued jobs finish and refuses new ones.
TEST(WorkerPoolTest, BoundedWorkersAndQueue) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  WorkerPool<int> pool(2, 3, [&](int&) {
    ++started;
    released.wait();
    ++done;
  });
  ASSERT_FALSE(pool.Start());
  EXPECT_EQ(pool.Running(), 2u);
  EXPECT_TRUE(pool.TrySubmit(1));
  EXPECT_TRUE(pool.TrySubmit(2));
  while (started < 2) std::this_thread::yield();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.TrySubmit(10 + i)) << i;
  EXPECT_FALSE(pool.TrySubmit(99)) << "queue full";
  EXPECT_FALSE(pool.Submit(99, 10ms)) << "still full after waiting";
  pool.Close();
  EXPECT_FALSE(pool.TrySubmit(100)) << "closed";
  release.set_value();
  pool.Join();
  EXPECT_EQ(done, 5);
  EXPECT_EQ(pool.Running(), 0u);
}

TEST(WorkerPoolTest, StartsAgainAfterClose) {
  std::atomic<int> done{0};
  WorkerPool<std::unique_ptr<int>> pool(1, 1, [&](std::unique_ptr<int>& job) { done += *job; });
  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(pool.Start());
    EXPECT_TRUE(pool.Submit(std::make_unique<int>(1), 1s));
    pool.Close();
    pool.Join();
  }
  EXPECT_EQ(done, 2);
  EXPECT_FALSE(WorkerPool<int>(1, 1, [](int&) {}).TrySubmit(1)) << "not started";
}

}  // namespace
}  // namespace vlbodvar::common
