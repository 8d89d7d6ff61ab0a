/*
 * Checks that NewUUID returns lowercase version 4 UUIDs, and that ids made on several threads at
 * once never repeat.
 */
#include "bus/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vlbodvar::bus {
namespace {

TEST(NewUUID, IsARandomVersion4UuidInLowerCase) {
  // The fixed 4 is the version digit, and [89ab] holds the variant bits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  }
}

// Each thread has a generator of its own; they must not hand out the same sequence.
TEST(NewUUID, IdsFromSeveralThreadsAreDistinct) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewUUID());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  // 4 threads × 500 ids gives 2000 ids; the set must hold all of them, so any duplicate, within a
  // thread or across threads, fails.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vlbodvar::bus
