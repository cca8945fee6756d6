// Trimming an oversize tool output to the envelope cap: outputs of 1 to 10 MB made of many texts
// of 300 characters (each one cut, then the array), beside the baseline of writing the same output
// once as compact JSON, the least any trimming must do. The growth from 1 MB to 10 MB shows the
// cost is linear in the output (a fit is printed as the _BigO row).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/output_envelope.h"

namespace {

using nlohmann::json;

// About `mb` megabytes: groups of records, each with a 300-character text.
json long_string_output(std::int64_t mb) {
  json out = json::object();
  const std::int64_t records = mb * 1'000'000 / 340;
  json group = json::array();
  for (std::int64_t i = 0; i < records; ++i) {
    group.push_back({{"line", i}, {"text", std::string(300, static_cast<char>('a' + i % 26))}});
    if (group.size() == 5000) {
      out["g" + std::to_string(100000 + out.size())] = std::move(group);
      group = json::array();
    }
  }
  if (!group.empty()) out["g" + std::to_string(100000 + out.size())] = std::move(group);
  return out;
}

void BM_TrimOutput(benchmark::State& state) {
  const json output = long_string_output(state.range(0));
  state.counters["bytes"] = static_cast<double>(orrivel::local_tool_broker::output_json_size(output));
  for (auto _ : state) {
    state.PauseTiming();
    json copy = output;
    state.ResumeTiming();
    json trimmed = orrivel::local_tool_broker::trim_output_to_cap(std::move(copy));
    benchmark::DoNotOptimize(trimmed);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TrimOutput)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_SerializeOnceBaseline(benchmark::State& state) {
  const json output = long_string_output(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(orrivel::json::dump_compact(output).size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SerializeOnceBaseline)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
