// How evenly a fleet of hubs spreads its daily moments over the notify and update windows.
// Every hub plans inside the same windows, so the busiest minute is what the cloud must carry.
// For 1,000,000 random 16-hex-digit hub identifiers and the shipped default windows, each hub's
// planned moment is computed with the scheduler itself; the busiest minute's count is printed
// against the mean per minute of the window (goal: at most 1.1x). Each identifier is planned
// again on another day and at another time of the same day; every identifier must give the same
// moment each time.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/config/service.h"
#include "internal/scheduler/hub_scheduler.h"
#include "internal/scheduler/local_day.h"
#include "log/logger.h"

namespace {

using namespace vlbodvar;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

constexpr int kHubs = 1'000'000;

// A hub whose identifier the benchmark sets before each plan.
class SettableHub final : public internal::scheduler::Hub {
 public:
  common::Result<framework::hub::Info> Info(std::stop_token) override {
    framework::hub::Info info;
    info.HubID = hub_id;
    return info;
  }
  std::string hub_id;
};

std::vector<std::string> RandomHubIds() {
  std::mt19937_64 generator(20261215);
  std::vector<std::string> ids;
  ids.reserve(kHubs);
  for (int i = 0; i < kHubs; ++i) ids.push_back(fmt::format("{:016x}", generator()));
  return ids;
}

struct Window {
  const char* name;
  std::chrono::nanoseconds min;
  std::chrono::nanoseconds max;
};

// Plans every hub in `window` and prints how the moments fall per minute.
bool Report(const Window& window, const std::vector<std::string>& ids, SettableHub& hub,
            internal::scheduler::HubScheduler& scheduler) {
  const TimePoint day = std::chrono::system_clock::from_time_t(1'781'000'000);  // June 2026
  const TimePoint midnight = internal::scheduler::LocalMidnight(day);
  const TimePoint other_day = day + 24h * 37;
  const TimePoint other_midnight = internal::scheduler::LocalMidnight(other_day);
  const auto minutes = std::chrono::ceil<std::chrono::minutes>(window.max - window.min).count();
  std::vector<int> per_minute(static_cast<size_t>(minutes), 0);
  int outside = 0;
  int changed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& id : ids) {
    hub.hub_id = id;
    const auto offset = scheduler.PlannedMoment(day, 0s, window.min, window.max) - midnight;
    // The same moment on another day, and asked again later on the same day.
    if (scheduler.PlannedMoment(other_day, 0s, window.min, window.max) - other_midnight != offset ||
        scheduler.PlannedMoment(midnight + 23h, 0s, window.min, window.max) - midnight != offset) {
      ++changed;
    }
    if (offset < window.min || offset >= window.max) {
      ++outside;
      continue;
    }
    ++per_minute[static_cast<size_t>(
        std::chrono::floor<std::chrono::minutes>(offset - window.min).count())];
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto busiest = std::max_element(per_minute.begin(), per_minute.end());
  const auto quietest = std::min_element(per_minute.begin(), per_minute.end());
  const double mean =
      static_cast<double>(ids.size() - static_cast<size_t>(outside)) / static_cast<double>(minutes);
  const double ratio = *busiest / mean;
  fmt::print("{} window {}..{} ({} minutes), {} hubs:\n", window.name,
             internal::scheduler::FormatLocalDateTime(midnight + window.min).substr(11),
             internal::scheduler::FormatLocalDateTime(midnight + window.max).substr(11), minutes,
             ids.size());
  fmt::print(
      "  mean per minute {:.1f}, busiest minute {} ({} after the window opens), "
      "quietest {}\n",
      mean, *busiest, busiest - per_minute.begin(), *quietest);
  fmt::print("  busiest / mean = {:.3f}x (goal <= 1.1x): {}\n", ratio,
             ratio <= 1.1 ? "met" : "MISSED");
  fmt::print(
      "  moments outside the window: {}; identifiers whose moment changed between calls: "
      "{}\n",
      outside, changed);
  fmt::print("  {:.2f} s for {} plans\n", seconds, 3 * ids.size());
  return ratio <= 1.1 && outside == 0 && changed == 0;
}

}  // namespace

int main() {
  log::SetLevel(log::Level::kWarning);
  // The windows are local times of day; a fixed zone keeps the run comparable between machines.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string work = (std::filesystem::temp_directory_path() / "vlb-fleet-XXXXXX").string();
  if (mkdtemp(work.data()) == nullptr) return 1;
  internal::config::Service settings(std::string(VLB_SOURCE_DIR) + "/config", work);
  if (auto err = settings.Load()) {
    fmt::print(stderr, "settings: {}\n", err.Message());
    return 1;
  }
  auto hub = std::make_shared<SettableHub>();
  auto scheduler = internal::scheduler::NewScheduler(hub, settings);
  const auto ids = RandomHubIds();
  const Window windows[] = {
      {"notify", settings.GetMinNotifyHour(), settings.GetMaxNotifyHour()},
      {"update", settings.GetMinUpdateTime(), settings.GetMaxUpdateTime()},
  };
  bool met = true;
  for (const auto& window : windows) met &= Report(window, ids, *hub, *scheduler);
  std::filesystem::remove_all(work);
  return met ? 0 : 1;
}
