// jobs.create as the agent calls it, through the whole dispatcher with the application's routing:
// the plain path (the job's governed context built from the goal, then its directory written) and
// the owner-authorized path (the owner grant validated, a child grant derived and signed, the
// owner's words sealed), beside time.now through the same road as the baseline: the difference is
// the job tools' own work. Compare each to the baseline as a ratio.
// The tool's rolling rate is 20 admissions a minute in one HOME, so the two job runs stay at 8 each.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   bash scripts/bench.sh jobs_tools
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "bridge/local_tool_broker/dispatcher.h"
#include "producer_home.h"
#include "support/dispatch_producer.h"

namespace {

using namespace orrivel;

struct Bench : bench_support::ProducerHome {
  Bench() : ProducerHome("orrivel-bench-jobs-tools") {}
  double baseline_mean_s = 0;  // of time.now, which runs first
};

Bench& bench() {
  static Bench b;
  return b;
}

bool ready(benchmark::State& state) {
  if (!bench().producer) state.SkipWithError(bench().problem.c_str());
  return bench().producer != nullptr;
}

// Times one dispatched call per iteration, `prepare` giving it; the mean in seconds, 0 on failure.
template <class Prepare>
double dispatched(benchmark::State& state, std::string& problem, Prepare prepare) {
  double total = 0;
  for (auto _ : state) {
    auto call = prepare();
    if (!call) return problem = call.error().message, 0;
    call->ctx.routing = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = local_tool_broker::dispatch_local_tool(call->ctx, call->envelope, call->now_ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (auto* e = std::get_if<ErrorRecord>(&outcome)) return problem = e->kind + ": " + e->message, 0;
    state.SetIterationTime(seconds);
    total += seconds;
  }
  return state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

void report(benchmark::State& state, double mean, const std::string& problem) {
  if (mean == 0) state.SkipWithError(problem.c_str());
  else if (bench().baseline_mean_s > 0) state.counters["ratio_to_time_now"] = mean / bench().baseline_mean_s;
}

void BM_TimeNowDispatched(benchmark::State& state) {
  if (!ready(state)) return;
  std::string problem;
  bench().baseline_mean_s = dispatched(state, problem, [] { return bench().producer->prepare("time.now", nlohmann::json::object()); });
  if (bench().baseline_mean_s == 0) state.SkipWithError(problem.c_str());
}

void BM_JobsCreatePlainDispatched(benchmark::State& state) {
  if (!ready(state)) return;
  std::string problem;
  const double mean = dispatched(state, problem, [] {
    return bench().producer->prepare("jobs.create", {{"goal", "summarise the week's notes"}});
  });
  report(state, mean, problem);
}

void BM_JobsCreateOwnerAuthorizedDispatched(benchmark::State& state) {
  if (!ready(state)) return;
  std::string problem;
  auto owner = testing::mint_owner_request(*bench().producer, "summarise my week's notes", 8, 120'000);
  if (!owner) {
    state.SkipWithError(owner.error().message.c_str());
    return;
  }
  std::optional<std::uint32_t> base;
  const double mean = dispatched(state, problem, [&] {
    auto call = bench().producer->prepare("jobs.create", {{"goal", "summarise the week's notes"}});
    if (!call) return call;
    if (!base) base = call->envelope.sequence;
    call->ctx.requestAuthorization = *owner;
    call->ctx.grantSequenceBase = *base;
    call->ctx.ownerSourceText = "summarise my week's notes";
    return call;
  });
  report(state, mean, problem);
}

BENCHMARK(BM_TimeNowDispatched)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(BM_JobsCreatePlainDispatched)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(BM_JobsCreateOwnerAuthorizedDispatched)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace
