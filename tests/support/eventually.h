#pragma once

#include <chrono>
#include <thread>

namespace vlbodvar::testing {

// Asks `condition` again and again until it holds or `limit` of real time has passed; true when
// it held. For states reached by other threads or processes that tell nobody; the limit only
// matters when the test fails.
template <typename Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace vlbodvar::testing
