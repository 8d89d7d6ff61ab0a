// Envelope reading and writing against a plain JSON parse and dump of the same bytes with the
// same JSON library, for a small command, a 4 KiB object value and a 64 KiB manifest-sized one.
// Prints the ratios (envelope time / baseline time) after the runs.
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "bus/zent_message.h"
#include "common/json.h"
#include "median_reporter.h"

namespace {

using vlbodvar::bus::NewMessageFromBytes;
using vlbodvar::bus::ZentMessage;
using vlbodvar::common::Json;

// A manifest-like object of at least `size` bytes of JSON.
Json Packages(size_t size) {
  // The loop serializes the whole document on every pass to measure it. It stops at the first size
  // at or above the target, so the result can overshoot by up to one entry.
  Json value = Json::object();
  value["strategy"] = "recommended";
  value["packages"] = Json::array();
  // The index i makes each entry's name, version, size and URL distinct. Every fifth entry (i % 5
  // == 0) is marked critical.
  for (int i = 0; value.dump().size() < size; ++i) {
    value["packages"].push_back(
        {{"name", fmt::format("app-{}", i)},
         {"version", fmt::format("1.{}.{}-1", i % 7, i)},
         {"size", 123456 + i},
         {"critical", i % 5 == 0},
         {"url", fmt::format("https://packages.example/pool/app-{}.deb", i)},
         {"checksum", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
         {"tags", {"beta", "stable"}}});
  }
  return value;
}

// "small" builds a string-map command with a response topic. Any other kind builds an object
// message: 4096 bytes for "4KiB" and 65536 for everything else, including "64KiB".
std::string Envelope(const std::string& kind) {
  ZentMessage msg;
  if (kind == "small") {
    msg = vlbodvar::bus::NewStrMapMessage("cmd.app.ctrl", "vlbodvar",
                                          {{"app", "bexmo"}, {"op", "restart"}});
    msg.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  } else {
    msg = vlbodvar::bus::NewObjectMessage("evt.manifest.report", "vlbodvar",
                                          Packages(kind == "4KiB" ? 4096 : 65536));
  }
  msg.Source = "cloud";
  return msg.SerializeToJson().value();
}

// The static map builds all three envelopes once, on first use, so their construction is never
// inside a timed loop. Every benchmark of a kind reads the same bytes.
const std::map<std::string, std::string>& Inputs() {
  static const std::map<std::string, std::string> inputs = {
      {"small", Envelope("small")}, {"4KiB", Envelope("4KiB")}, {"64KiB", Envelope("64KiB")}};
  return inputs;
}

void ReadEnvelope(benchmark::State& state, const std::string& kind) {
  // at throws for a kind that is not one of the three keys.
  const std::string& bytes = Inputs().at(kind);
  for (auto _ : state) benchmark::DoNotOptimize(NewMessageFromBytes(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void ParseBaseline(benchmark::State& state, const std::string& kind) {
  const std::string& bytes = Inputs().at(kind);
  // This parses the same envelope bytes as ReadEnvelope, so the two differ only in what the
  // envelope reader adds.
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Writing an envelope that was read (the forwarding path: the raw object text is reused).
void WriteReadEnvelope(benchmark::State& state, const std::string& kind) {
  const ZentMessage msg = *NewMessageFromBytes(Inputs().at(kind)).message;
  for (auto _ : state) benchmark::DoNotOptimize(msg.SerializeToJson());
}

// Writing an envelope built here, its value held as a JSON document.
void WriteBuiltEnvelope(benchmark::State& state, const std::string& kind) {
  ZentMessage msg = *NewMessageFromBytes(Inputs().at(kind)).message;
  // Parsing ValueObj into Value and then clearing ValueObj leaves serialization only the JSON
  // document to render. For "small" the value type is not "object", so only the clear applies.
  if (msg.ValueType == "object") msg.Value = Json::parse(msg.ValueObj);
  msg.ValueObj.clear();
  for (auto _ : state) benchmark::DoNotOptimize(msg.SerializeToJson());
}

void DumpBaseline(benchmark::State& state, const std::string& kind) {
  // The parse runs once outside the loop, so only dump is timed, matching the two write
  // benchmarks.
  const Json doc = Json::parse(Inputs().at(kind));
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}

void PrintRatios(const vlbodvar::bench::MedianReporter& reporter) {
  std::cout << "\nratio to the plain JSON library on the same bytes (lower is faster):\n";
  for (const std::string kind : {"small", "4KiB", "64KiB"}) {
    auto t = [&](const std::string& name) { return reporter.Median(name + "/" + kind); };
    // A baseline median of 0 means that benchmark did not run, for example because it was filtered
    // out. Skipping avoids a division by zero and ratios built from missing runs.
    if (t("ParseBaseline") == 0 || t("DumpBaseline") == 0) continue;
    std::cout << fmt::format(
        "  {:>6} ({:>6} B): read {:.3f}x parse | write read envelope {:.3f}x dump | "
        "write built envelope {:.3f}x dump\n",
        kind, Inputs().at(kind).size(), t("ReadEnvelope") / t("ParseBaseline"),
        t("WriteReadEnvelope") / t("DumpBaseline"), t("WriteBuiltEnvelope") / t("DumpBaseline"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const std::string kind : {"small", "4KiB", "64KiB"}) {
    // Name sets the full name to "<function>/<kind>". PrintRatios looks results up by that same
    // pattern, so the two must stay in step.
    benchmark::RegisterBenchmark("ReadEnvelope", ReadEnvelope, kind)->Name("ReadEnvelope/" + kind);
    benchmark::RegisterBenchmark("ParseBaseline", ParseBaseline, kind)
        ->Name("ParseBaseline/" + kind);
    benchmark::RegisterBenchmark("WriteReadEnvelope", WriteReadEnvelope, kind)
        ->Name("WriteReadEnvelope/" + kind);
    benchmark::RegisterBenchmark("WriteBuiltEnvelope", WriteBuiltEnvelope, kind)
        ->Name("WriteBuiltEnvelope/" + kind);
    benchmark::RegisterBenchmark("DumpBaseline", DumpBaseline, kind)->Name("DumpBaseline/" + kind);
  }
  benchmark::Initialize(&argc, argv);
  // CPU time is used because all the measured work runs in this process.
  vlbodvar::bench::MedianReporter reporter(vlbodvar::bench::MedianReporter::Clock::kCpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
