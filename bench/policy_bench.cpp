// Throughput of CheckTunnelConfig next to two JSON validators reading the same bytes: RapidJSON's
// Reader (SAX, default flags, SSE2 whitespace skipping) and simdjson's DOM parser. Prints the
// ratios at the end of the run.
#include <benchmark/benchmark.h>

#define RAPIDJSON_SSE2
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "policy/tunnel_config.h"
#include "policy_configs.h"

namespace {

constexpr std::size_t kLargestConfig = 67108864;  // what one tunnel request may carry

struct Input {
  std::string name;
  std::string text;  // NUL-terminated by std::string, as the worker's buffer is
  simdjson::padded_string padded;
};

std::vector<Input>& Inputs() {
  static std::vector<Input> inputs;
  return inputs;
}

bool RapidJsonAccepts(const std::string& text) {
  rapidjson::Reader reader;
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::StringStream stream(text.c_str());
  return !reader.Parse(stream, handler).IsError();
}

void BM_Policy(benchmark::State& state, const Input* input) {
  for (auto _ : state) {
    bool accepted = quor::CheckTunnelConfig(input->text.data(), input->text.size());
    benchmark::DoNotOptimize(accepted);
    if (!accepted) state.SkipWithError("the policy refused the configuration");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->text.size()));
}

void BM_RapidJson(benchmark::State& state, const Input* input) {
  rapidjson::Reader reader;
  for (auto _ : state) {
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::StringStream stream(input->text.c_str());
    bool ok = !reader.Parse(stream, handler).IsError();
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("RapidJSON refused the configuration");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->text.size()));
}

void BM_Simdjson(benchmark::State& state, const Input* input) {
  simdjson::dom::parser parser;
  if (parser.allocate(input->padded.size()) != simdjson::SUCCESS) {
    state.SkipWithError("simdjson could not allocate");
    return;
  }
  for (auto _ : state) {
    simdjson::dom::element root;
    bool ok = parser.parse(input->padded).get(root) == simdjson::SUCCESS;
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("simdjson refused the configuration");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->text.size()));
}

// Keeps each benchmark's best throughput over its repetitions for the ratio table: the machines
// are shared, and noise only ever slows a run down.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      double& best = rates_[run.run_name.function_name];
      if (rate->second.value > best) best = rate->second.value;
    }
  }

  void PrintRatios() const {
    std::printf("\nbest throughput of the repetitions, MB/s (10^6 bytes)\n");
    std::printf("%-8s %12s %12s %12s %10s %10s\n", "input", "policy", "rapidjson", "simdjson",
                "/rapidjson", "/simdjson");
    for (const Input& input : Inputs()) {
      double policy = Rate("policy/" + input.name);
      double rapid = Rate("rapidjson/" + input.name);
      double simd = Rate("simdjson/" + input.name);
      std::printf("%-8s %12.0f %12.0f %12.0f %10.2f %10.2f\n", input.name.c_str(), policy / 1e6,
                  rapid / 1e6, simd / 1e6, rapid > 0 ? policy / rapid : 0.0,
                  simd > 0 ? policy / simd : 0.0);
    }
    std::printf("targets: /rapidjson >= 1.50, /simdjson >= 0.50\n");
  }

 private:
  double Rate(const std::string& name) const {
    auto found = rates_.find(name);
    return found == rates_.end() ? 0.0 : found->second;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string large = quor::bench::LargeConfig(kLargestConfig);
  std::string small = quor::bench::SmallConfig();
  for (auto* named : {&large, &small}) {
    const char* name = named == &large ? "64MiB" : "small";
    if (named->empty() || !quor::CheckTunnelConfig(named->data(), named->size()) ||
        !RapidJsonAccepts(*named)) {
      std::fprintf(stderr, "generated %s configuration is not accepted by all\n", name);
      return 1;
    }
    Inputs().push_back({name, *named, simdjson::padded_string(*named)});
    std::printf("%s: %zu bytes\n", name, named->size());
  }
  for (const Input& input : Inputs()) {
    benchmark::RegisterBenchmark(("policy/" + input.name).c_str(), BM_Policy, &input);
    benchmark::RegisterBenchmark(("rapidjson/" + input.name).c_str(), BM_RapidJson, &input);
    benchmark::RegisterBenchmark(("simdjson/" + input.name).c_str(), BM_Simdjson, &input);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
