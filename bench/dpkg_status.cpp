// Status-file reading on a large database (this machine's status file repeated to about
// 20 MiB, package names made unique per copy) against `dpkg-query -W` on the same data.
// Prints our time as a ratio of dpkg-query's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "command/executor.h"
#include "dpkg/packages.h"
#include "median_reporter.h"

namespace {

namespace fs = std::filesystem;

// 20u << 20 is 20 × 1,048,576 = 20,971,520 bytes. PrepareData checks it only after a whole copy of
// the status file, so the result can exceed it by almost one copy plus the added name suffixes.
constexpr std::size_t kTargetBytes = 20u << 20;

// The function-local static is shared by PrepareData, both benchmarks and main. It stays empty
// until PrepareData assigns it, so StatusPath must not be used before then.
fs::path& AdminDir() {
  static fs::path dir;
  return dir;
}

std::string StatusPath() {
  return (AdminDir() / "status").string();
}

// Writes the repeated status file into a fresh dpkg database directory.
bool PrepareData() {
  std::ifstream in("/var/lib/dpkg/status");
  std::stringstream original;
  original << in.rdbuf();
  if (original.str().empty()) return false;

  // The process id in the name keeps parallel runs from sharing a database directory.
  AdminDir() = fs::temp_directory_path() / ("vlb-bench-dpkg-" + std::to_string(getpid()));
  fs::create_directories(AdminDir() / "updates");
  std::ofstream out(StatusPath(), std::ios::binary);
  std::size_t written = 0;
  // Each pass rereads the original text in full. Copy 0 is written unchanged, and each later copy
  // appends "-r<copy>" to every "Package: " line, so copy 2 turns "Package: bash" into "Package:
  // bash-r2". Names stay unique across copies.
  for (int copy = 0; written < kTargetBytes; ++copy) {
    std::istringstream lines(original.str());
    for (std::string line; std::getline(lines, line);) {
      if (copy > 0 && line.rfind("Package: ", 0) == 0) line += "-r" + std::to_string(copy);
      out << line << '\n';
      // The +1 counts the newline that getline stripped, so written matches the bytes sent to out.
      written += line.size() + 1;
    }
  }
  // This is false when any write to the status file failed.
  return static_cast<bool>(out);
}

void BM_ReadPackagesFromFile(benchmark::State& state) {
  std::size_t records = 0;
  for (auto _ : state) {
    auto packages = vlbodvar::dpkg::ReadPackagesFromFile(StatusPath());
    if (!packages.ok()) {
      state.SkipWithError(packages.error().Message().c_str());
      return;
    }
    // Only the last iteration's count is kept. Every iteration parses the same file, so every
    // count is equal.
    records = packages->size();
    benchmark::DoNotOptimize(packages->data());
  }
  state.counters["records"] = static_cast<double>(records);
  // Both benchmarks report the status file's size per iteration, so their byte rates measure the
  // same input.
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * fs::file_size(StatusPath())));
}

void BM_DpkgQuery(benchmark::State& state) {
  vlbodvar::command::ProcessExecutor executor;
  std::size_t lines = 0;
  for (auto _ : state) {
    // Each iteration starts a new dpkg-query process, so its time includes process start-up. The
    // format prints one line per package.
    auto out = executor.Run("dpkg-query", {"--admindir=" + AdminDir().string(), "-W",
                                           "-f=${Package}\\t${Version}\\t${Status}\\n"});
    if (out.error) {
      state.SkipWithError(out.error.Message().c_str());
      return;
    }
    // Each package prints exactly one line, so the newline count is the record count.
    lines = static_cast<std::size_t>(std::count(out.output.begin(), out.output.end(), '\n'));
  }
  state.counters["records"] = static_cast<double>(lines);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * fs::file_size(StatusPath())));
}

// Real time is used because dpkg-query's work runs in a child process, which this process's CPU
// time would not include. With five repetitions the reporter keeps the median.
BENCHMARK(BM_ReadPackagesFromFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DpkgQuery)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The status file must exist before RunSpecifiedBenchmarks runs either benchmark.
  if (!PrepareData()) {
    std::fprintf(stderr, "cannot read /var/lib/dpkg/status\n");
    return 1;
  }
  std::printf("status file: %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(StatusPath())));
  vlbodvar::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_ReadPackagesFromFile", "BM_DpkgQuery", "ms");
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload reports failure through ignored instead of throwing, so a failed
  // cleanup still exits with 0.
  fs::remove_all(AdminDir(), ignored);
  return 0;
}
