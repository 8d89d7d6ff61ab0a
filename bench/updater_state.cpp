// The updater's system-state calculation and version report for a 500-package manifest against
// 1,000 installed packages, against sorting the same 1,500 version texts with the project's
// version comparator, measured in the same run. Prints time and heap allocations per run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "internal/updater/system_state.h"
#include "log/logger.h"
#include "median_reporter.h"
#include "utils/version/version.h"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Counts every heap allocation of the process, so each benchmark can report its own.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ pairs the inlined replacement with the built-in new expressions and warns of a mismatch
// that is not there: every allocation of the program comes from the malloc above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

namespace updater = vlbodvar::internal::updater;
namespace registry = vlbodvar::internal::registry;
namespace version = vlbodvar::utils::version;

constexpr int kInstalled = 1000;
constexpr int kManifest = 500;

std::string Name(int i) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "pkg-%04d", i);
  return buffer;
}

std::string Version(int major, int minor, int revision) {
  return std::to_string(major) + "." + std::to_string(minor) + "-" + std::to_string(revision);
}

// Half the installed packages are the maker's; the manifest names 400 of them (every other
// one, some to update, some current, some to remove, a few on a disallowed model) and 100
// packages that are not installed, half of them to install.
struct Fixture {
  updater::InstalledPackages installed;
  registry::Manifest manifest;
  std::vector<std::string> versions;

  Fixture() {
    for (int i = 0; i < kInstalled; ++i) {
      vlbodvar::internal::system::InstalledPackage package;
      package.Version = Version(1 + i % 5, i % 13, i % 3);
      package.Status = "install ok installed";
      package.Maintainer = i % 2 == 0 ? "Veltro <dev@veltro.io>" : "Debian <debian@lists>";
      versions.push_back(package.Version);
      installed.emplace(Name(i), std::move(package));
    }
    for (int k = 0; k < kManifest; ++k) {
      registry::Package entry;
      const bool known = k < 400;
      const int i = known ? 2 * k : kInstalled + k;
      entry.Name = Name(i);
      const int major = 1 + i % 5 + (k % 3 == 0 ? 1 : 0);
      entry.Updates.Critical = Version(major, i % 13, 0);
      entry.Updates.Recommended = Version(major, i % 13 + 1, 0);
      entry.Updates.Latest = Version(major, i % 13 + 2, 1);
      entry.Updates.LatestPath = "pool/" + entry.Name + ".deb";
      entry.Updates.Beta = Version(major, i % 13 + 2, 1) + "~beta1";
      entry.Updates.BetaPath = "pool/" + entry.Name + "-beta.deb";
      if (k % 50 == 7) entry.Directive = registry::kDirectiveUninstall;
      if (!known && k % 2 == 0) entry.Directive = registry::kDirectiveInstall;
      if (k % 40 == 3) entry.DisallowedVessas = {"2v0", "1v0"};
      entry.Hidden = k % 10 == 0;
      versions.push_back(entry.Updates.Latest);
      manifest.Packages.push_back(std::move(entry));
    }
  }
};

const Fixture& Data() {
  static const Fixture fixture;
  return fixture;
}

template <typename Work>
void Measure(benchmark::State& state, Work&& work) {
  std::size_t allocated = 0;
  for (auto _ : state) {
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    work();
    allocated += allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocated), benchmark::Counter::kAvgIterations);
}

void BM_SystemStateLatest(benchmark::State& state) {
  const auto& d = Data();
  Measure(state, [&] {
    benchmark::DoNotOptimize(
        updater::CalculateSystemState(d.manifest, d.installed, "latest", "1v0", false));
  });
}

void BM_SystemStateCritical(benchmark::State& state) {
  const auto& d = Data();
  Measure(state, [&] {
    benchmark::DoNotOptimize(
        updater::CalculateSystemState(d.manifest, d.installed, "critical", "1v0", false));
  });
}

// What a version report computes: the state with any difference due, then the rows.
void BM_VersionReport(benchmark::State& state) {
  const auto& d = Data();
  Measure(state, [&] {
    const auto changes =
        updater::CalculateSystemState(d.manifest, d.installed, "latest", "1v0", true);
    benchmark::DoNotOptimize(updater::BuildVersionReport(d.manifest, d.installed, changes));
  });
}

void BM_SortVersionTexts(benchmark::State& state) {
  const auto& d = Data();
  Measure(state, [&] {
    std::vector<std::string> texts = d.versions;
    std::sort(texts.begin(), texts.end(),
              [](const std::string& a, const std::string& b) { return version::IsGreater(b, a); });
    benchmark::DoNotOptimize(texts.data());
  });
}

BENCHMARK(BM_SystemStateLatest)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SystemStateCritical)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_VersionReport)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SortVersionTexts)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  vlbodvar::log::SetLevel(vlbodvar::log::Level::kInfo);
  benchmark::Initialize(&argc, argv);
  const auto& d = Data();
  const auto latest =
      updater::CalculateSystemState(d.manifest, d.installed, "latest", "1v0", false);
  std::printf(
      "%zu manifest packages, %zu installed, %zu version texts; latest: %zu updates, "
      "%zu uninstalls\n",
      d.manifest.Packages.size(), d.installed.size(), d.versions.size(), latest.Update.size(),
      latest.Uninstall.size());
  vlbodvar::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_SystemStateLatest", "BM_SortVersionTexts", "us");
  reporter.PrintRatio("BM_SystemStateCritical", "BM_SortVersionTexts", "us");
  reporter.PrintRatio("BM_VersionReport", "BM_SortVersionTexts", "us");
  benchmark::Shutdown();
  return 0;
}
