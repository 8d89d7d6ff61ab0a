#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vlbodvar::bench {

// A console reporter that also keeps each benchmark's median time (or its single run's time),
// so a benchmark can print ratios against the baseline measured in the same run.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { kReal, kCpu };
  explicit MedianReporter(Clock clock = Clock::kReal) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With repetitions the median comes after the single runs and overwrites them.
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
        medians_[run.run_name.function_name] =
            clock_ == Clock::kReal ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The kept time of a benchmark in its time unit; 0 when it did not run.
  double Median(const std::string& name) const {
    auto it = medians_.find(name);
    return it == medians_.end() ? 0.0 : it->second;
  }

  // "ratio ours / base = r (a unit vs b unit)"; nothing when either did not run.
  void PrintRatio(const std::string& ours, const std::string& base, const char* unit) const {
    const double a = Median(ours);
    const double b = Median(base);
    if (a == 0 || b == 0) return;
    std::printf("ratio %s / %s = %.2f (%.1f %s vs %.1f %s)\n", ours.c_str(), base.c_str(), a / b, a,
                unit, b, unit);
  }

 private:
  Clock clock_;
  std::map<std::string, double> medians_;
};

}  // namespace vlbodvar::bench
