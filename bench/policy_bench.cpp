// Throughput of CheckTunnelConfig next to two JSON validators reading the same bytes: RapidJSON's
// Reader (SAX, default flags, SSE2 whitespace skipping) and simdjson's DOM parser. Prints the
// ratios at the end of the run.
#include <benchmark/benchmark.h>

#define RAPIDJSON_SSE2
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "policy/tunnel_config.h"
#include "policy_configs.h"

namespace {

constexpr std::size_t kLargestConfig = 67108864;  // what one tunnel request may carry

// The baselines keep their parsers across runs, warmed up once, so that no run pays for
// allocating or first touching their buffers.
struct Input {
  std::string name;
  std::string text;  // NUL-terminated by std::string, as the worker's buffer is
  simdjson::padded_string padded;
  std::unique_ptr<simdjson::dom::parser> simdjson;
  std::unique_ptr<rapidjson::Reader> rapidjson;
};

std::vector<Input>& Inputs() {
  static std::vector<Input> inputs;
  return inputs;
}

bool RapidJsonParse(rapidjson::Reader& reader, const std::string& text) {
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::StringStream stream(text.c_str());
  return !reader.Parse(stream, handler).IsError();
}

bool SimdjsonParse(simdjson::dom::parser& parser, const simdjson::padded_string& text) {
  simdjson::dom::element root;
  return parser.parse(text).get(root) == simdjson::SUCCESS;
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
  for (auto _ : state) {
    bool ok = RapidJsonParse(*input->rapidjson, input->text);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("RapidJSON refused the configuration");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->text.size()));
}

void BM_Simdjson(benchmark::State& state, const Input* input) {
  for (auto _ : state) {
    bool ok = SimdjsonParse(*input->simdjson, input->padded);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("simdjson refused the configuration");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input->text.size()));
}

// Shows the aggregates of the repetitions, and keeps each benchmark's best throughput for the
// ratio table: the machines are shared, and noise only ever slows a run down.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate || run.error_occurred) shown.push_back(run);
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      double& best = rates_[run.run_name.function_name];
      if (rate->second.value > best) best = rate->second.value;
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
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
  // Many short repetitions in random order: the best of each is what the code can do, and the
  // three contenders meet the same spells of noise. Flags given on the command line override.
  std::string defaults[] = {"--benchmark_repetitions=40", "--benchmark_min_time=0.01",
                            "--benchmark_enable_random_interleaving=true"};
  std::vector<char*> args{argv[0]};
  for (std::string& flag : defaults) args.push_back(flag.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  std::string large = quor::bench::LargeConfig(kLargestConfig);
  std::string small = quor::bench::SmallConfig();
  Inputs().reserve(2);
  for (const std::string* text : {&large, &small}) {
    Input input{text == &large ? "64MiB" : "small", *text, simdjson::padded_string(*text),
                std::make_unique<simdjson::dom::parser>(), std::make_unique<rapidjson::Reader>()};
    if (text->empty() || !quor::CheckTunnelConfig(text->data(), text->size()) ||
        !RapidJsonParse(*input.rapidjson, input.text) ||
        !SimdjsonParse(*input.simdjson, input.padded)) {
      std::fprintf(stderr, "the generated %s configuration is not accepted by all three\n",
                   input.name.c_str());
      return 1;
    }
    std::printf("%s: %zu bytes\n", input.name.c_str(), input.text.size());
    Inputs().push_back(std::move(input));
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
