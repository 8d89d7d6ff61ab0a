// Time to build the system and activity reports on this machine with no modem app installed,
// against the floor of reading /proc/stat, /proc/meminfo and statvfs("/") once each, all in the
// same run. The activity report also runs the two eMMC reads as programs; a variant with those
// answered in-process shows how much of the time they take.

#include <benchmark/benchmark.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "command/executor.h"
#include "common/files.h"
#include "log/logger.h"
#include "median_reporter.h"
#include "system/clients/mikrotik_client.h"
#include "system/clients/red_lynx_client.h"
#include "system/system_report.h"

namespace {

using namespace vlbodvar;

// No modem app is installed, so nothing is ever asked on the bus.
class NoBus final : public system::clients::Requester {
 public:
  void AddSubscription(const std::string&) override {}
  void RemoveSubscription(const std::string&) override {}
  common::Result<bus::ZentMessage> SendZentWithTopicResponse(const std::string&,
                                                             const bus::ZentMessage&,
                                                             const std::string&, const std::string&,
                                                             const std::string&, int,
                                                             std::stop_token) override {
    return common::Error("no bus in this benchmark");
  }
};

// Answers the eMMC reads at once, as a hub's files would read.
class InstantEmmc final : public command::Executor {
 public:
  std::unique_ptr<command::Command> ExecuteWithin(common::Duration, const std::string& name,
                                                  const std::vector<std::string>&) override {
    class Answer final : public command::Command {
     public:
      explicit Answer(std::string text) : text_(std::move(text)) {}
      command::Output CombinedOutput() override { return {text_, {}}; }

     private:
      std::string text_;
    };
    if (name == "sudo") return std::make_unique<Answer>(std::string(1024, '0'));
    return std::make_unique<Answer>("123456\n");
  }
  common::Error StartDetached(const std::string&, const std::vector<std::string>&,
                              const std::string&) override {
    return common::Error("not in this benchmark");
  }
};

struct Reports {
  explicit Reports(command::Executor& executor) : emmc(executor) {}
  NoBus bus;
  system::clients::RedLynxClient red_lynx{bus};
  system::clients::MikrotikClient mikrotik{bus};
  system::OsStats os;
  system::EmmcWearReader emmc;
  system::HardwareProbe hardware;
  system::WanConnectionBuilder wan{[] { return std::vector<std::string>{"mosquitto"}; }, red_lynx,
                                   mikrotik};
  system::SystemReporter reporter{os, emmc, hardware, wan};
};

void BM_Floor(benchmark::State& state) {
  for (auto _ : state) {
    auto stat = common::ReadFile("/proc/stat");
    auto meminfo = common::ReadFile("/proc/meminfo");
    struct statvfs fs {};
    statvfs("/", &fs);
    benchmark::DoNotOptimize(stat);
    benchmark::DoNotOptimize(meminfo);
    benchmark::DoNotOptimize(fs);
  }
}

// The two eMMC reads alone: the same programs with the same arguments through the same runner.
void BM_TwoProgramRuns(benchmark::State& state) {
  command::ProcessExecutor executor;
  const system::EmmcPaths paths;
  for (auto _ : state) {
    auto writes = executor.Run("/bin/cat", {paths.lifetime_writes});
    auto csd = executor.Run("sudo", {"/bin/cat", paths.ext_csd});
    benchmark::DoNotOptimize(writes);
    benchmark::DoNotOptimize(csd);
  }
}

void BM_ActivityReport(benchmark::State& state) {
  command::ProcessExecutor executor;
  Reports reports(executor);
  for (auto _ : state) {
    std::string json = common::WriteJson(common::Json(reports.reporter.GetSystemActivity()));
    benchmark::DoNotOptimize(json);
  }
}

void BM_ActivityReportEmmcInProcess(benchmark::State& state) {
  InstantEmmc executor;
  Reports reports(executor);
  for (auto _ : state) {
    std::string json = common::WriteJson(common::Json(reports.reporter.GetSystemActivity()));
    benchmark::DoNotOptimize(json);
  }
}

void BM_SystemReport(benchmark::State& state) {
  command::ProcessExecutor executor;
  Reports reports(executor);
  for (auto _ : state) {
    std::string json = common::WriteJson(common::Json(reports.reporter.GetFullSystemInfo()));
    benchmark::DoNotOptimize(json);
  }
}

#define VLB_REPORT_BENCH(fn)          \
  BENCHMARK(fn)                       \
      ->Unit(benchmark::kMicrosecond) \
      ->UseRealTime()                 \
      ->Repetitions(5)                \
      ->ReportAggregatesOnly(true)

VLB_REPORT_BENCH(BM_Floor);
VLB_REPORT_BENCH(BM_TwoProgramRuns);
VLB_REPORT_BENCH(BM_ActivityReport);
VLB_REPORT_BENCH(BM_ActivityReportEmmcInProcess);
VLB_REPORT_BENCH(BM_SystemReport);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The failed eMMC reads of a machine without eMMC would log on every run.
  vlbodvar::log::SetLevel(vlbodvar::log::Level::kFatal);
  vlbodvar::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_ActivityReport", "BM_Floor", "us");
  reporter.PrintRatio("BM_TwoProgramRuns", "BM_Floor", "us");
  reporter.PrintRatio("BM_ActivityReportEmmcInProcess", "BM_Floor", "us");
  reporter.PrintRatio("BM_SystemReport", "BM_Floor", "us");
  benchmark::Shutdown();
  return 0;
}
