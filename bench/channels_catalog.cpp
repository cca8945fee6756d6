// channels.catalog as the agent calls it, through the whole dispatcher with the application's
// routing, beside its executor called alone with the same pin. Both answer the same constant
// table; the executor's share is the pin's re-hash of this executable and the table's JSON, the
// rest is the governed road (digests, the standing grant, ledger admission and receipt, the
// output stage). Each reports its p50 and p95; the dispatched run also their ratios to the
// executor's. The tool's rolling rate admits 30 calls a minute, so the dispatched run takes a
// fresh HOME (made outside the timing) for every batch of 30.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   bash scripts/bench.sh channels_catalog
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge/channels.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "producer_home.h"

namespace {

using namespace orrivel;

constexpr int kSamples = 120;
constexpr int kBatch = 30;

struct Percentiles {
  double p50 = 0, p95 = 0;
};
Percentiles executor_figures;

Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.50), at(0.95)};
}

void report(benchmark::State& state, const Percentiles& p) {
  state.counters["p50_us"] = p.p50 * 1e6;
  state.counters["p95_us"] = p.p95 * 1e6;
}

void BM_CatalogExecutorAlone(benchmark::State& state) {
  bench_support::ProducerHome home("orrivel-bench-channels");
  if (!home.producer) return state.SkipWithError(home.problem.c_str());
  auto call = home.producer->prepare("channels.catalog", nlohmann::json::object());
  if (!call) return state.SkipWithError(call.error().message.c_str());
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = channels::channels_catalog_tool(call->ctx.hostPin);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out) return state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  executor_figures = percentiles(samples);
  report(state, executor_figures);
}

void BM_CatalogDispatched(benchmark::State& state) {
  bench_support::RenewedProducerHome homes("orrivel-bench-channels", kBatch);
  std::vector<double> samples;
  for (auto _ : state) {
    bench_support::ProducerHome* home = homes.next(state);
    if (!home) return;
    const auto t0 = std::chrono::steady_clock::now();
    // Making the envelope stands for the producer's work.
    auto call = home->producer->prepare("channels.catalog", nlohmann::json::object());
    if (!call) return state.SkipWithError(call.error().message.c_str());
    call->ctx.routing = nullptr;
    auto outcome = local_tool_broker::dispatch_local_tool(call->ctx, call->envelope, call->now_ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (auto* e = std::get_if<ErrorRecord>(&outcome)) return state.SkipWithError((e->kind + ": " + e->message).c_str());
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  const Percentiles p = percentiles(samples);
  report(state, p);
  if (executor_figures.p50 > 0) {
    state.counters["ratio_p50"] = p.p50 / executor_figures.p50;
    state.counters["ratio_p95"] = p.p95 / executor_figures.p95;
  }
}

BENCHMARK(BM_CatalogExecutorAlone)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(kSamples);
BENCHMARK(BM_CatalogDispatched)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(kSamples);

}  // namespace
