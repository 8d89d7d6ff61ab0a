// Version ordering against libdpkg's own comparison, on the versions of this machine's package
// database and the upgrades apt offers for it. Prints our time as a ratio of libdpkg's.
#define LIBDPKG_VOLATILE_API 1
extern "C" {
#include <dpkg/dpkg-db.h>
#include <dpkg/dpkg.h>
#include <dpkg/version.h>
}

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "utils/version/version.h"

namespace {

namespace version = vlbodvar::utils::version;

using Pair = std::pair<std::string, std::string>;

// Installed versions paired with each other, and with the versions apt would upgrade them to.
const std::vector<Pair>& Pairs() {
  // Built once, on first call, and shared by all four benchmarks, so each walks the same pairs in
  // the same order.
  static const std::vector<Pair> pairs = [] {
    std::vector<std::string> installed;
    std::ifstream status("/var/lib/dpkg/status");
    for (std::string line; std::getline(status, line);) {
      // Keeps the text after "Version: " (9 characters) from each stanza of the dpkg status
      // database; if the file cannot be opened, the list stays empty.
      if (line.rfind("Version: ", 0) == 0) installed.push_back(line.substr(9));
    }
    std::vector<Pair> out;
    std::ifstream apt(VLB_SOURCE_DIR "/tests/dpkg/fixtures/apt_list_upgradable.txt");
    for (std::string line; std::getline(apt, line);) {
      std::istringstream fields(line);
      std::string name, candidate, arch, from, colon, current;
      // Only lines whose fifth field is "from:" count; e.g. "name/suite 2.1-1 amd64 [upgradable
      // from: 2.0-3]" gives candidate "2.1-1" and current "2.0-3]", which becomes "2.0-3" after
      // the next line.
      if (fields >> name >> candidate >> arch >> from >> colon >> current && colon == "from:") {
        current.pop_back();  // the closing bracket
        out.emplace_back(candidate, current);
      }
    }
    // A fixed seed gives each installed version the same random partner on every run, so timings
    // from different runs compare.
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < installed.size(); ++i) {
      out.emplace_back(installed[i], installed[rng() % installed.size()]);
    }
    // If neither file yields a pair, this one pair keeps the benchmarks from indexing an empty
    // list.
    if (out.empty()) out.emplace_back("1.0-1", "1.0~rc1-1");
    return out;
  }();
  return pairs;
}

void BM_Compare(benchmark::State& state) {
  std::vector<std::pair<version::Version, version::Version>> parsed;
  // Parsing happens before the timed loop, so only the comparison is measured; every text must
  // parse, since the result is dereferenced.
  for (const auto& [a, b] : Pairs()) parsed.emplace_back(*version::Parse(a), *version::Parse(b));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = parsed[i];
    benchmark::DoNotOptimize(version::Compare(a, b));
    // Returns to the first pair after the last, so the loop cycles through the list for as long as
    // the benchmark runs.
    if (++i == parsed.size()) i = 0;
  }
}

void BM_LibdpkgCompare(benchmark::State& state) {
  std::vector<std::pair<dpkg_version, dpkg_version>> parsed;
  for (const auto& [a, b] : Pairs()) {
    dpkg_version va{}, vb{};
    dpkg_error err = DPKG_ERROR_INIT;
    // Parsed outside the timed loop, as in BM_Compare, so the two timings cover the comparison
    // alone.
    parseversion(&va, a.c_str(), &err);
    parseversion(&vb, b.c_str(), &err);
    parsed.emplace_back(va, vb);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [a, b] = parsed[i];
    benchmark::DoNotOptimize(dpkg_version_compare(&a, &b));
    if (++i == parsed.size()) i = 0;
  }
}

void BM_IsGreater(benchmark::State& state) {
  const auto& pairs = Pairs();
  std::size_t i = 0;
  for (auto _ : state) {
    // Takes the raw texts, so each iteration also parses both of them; BM_LibdpkgParseCompare does
    // the same work with libdpkg.
    benchmark::DoNotOptimize(version::IsGreater(pairs[i].first, pairs[i].second));
    if (++i == pairs.size()) i = 0;
  }
}

// Parse both texts and compare, as IsGreater does.
void BM_LibdpkgParseCompare(benchmark::State& state) {
  const auto& pairs = Pairs();
  std::size_t i = 0;
  for (auto _ : state) {
    dpkg_version va{}, vb{};
    dpkg_error err = DPKG_ERROR_INIT;
    // The chain stops early: if either text fails to parse, the result is false and no comparison
    // runs.
    bool greater = parseversion(&va, pairs[i].first.c_str(), &err) == 0 &&
                   parseversion(&vb, pairs[i].second.c_str(), &err) == 0 &&
                   dpkg_version_compare(&va, &vb) > 0;
    benchmark::DoNotOptimize(greater);
    // The pool is freed once per full pass rather than on every iteration, which spreads the cost
    // of freeing over all the pairs.
    if (++i == pairs.size()) {
      i = 0;
      nffreeall();  // parseversion keeps its copies on libdpkg's pool
    }
  }
}

// No unit is set, so results use the library's default of nanoseconds, which matches the "ns"
// ratios printed in main.
BENCHMARK(BM_Compare)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LibdpkgCompare)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IsGreater)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LibdpkgParseCompare)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Calling Pairs() here builds the list before any timing starts.
  std::printf("%zu version pairs\n", Pairs().size());
  vlbodvar::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_Compare", "BM_LibdpkgCompare", "ns");
  reporter.PrintRatio("BM_IsGreater", "BM_LibdpkgParseCompare", "ns");
  benchmark::Shutdown();
  return 0;
}
