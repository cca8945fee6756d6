// tools.authored.save of a 1 MiB script as the agent calls it, through the whole dispatcher with
// the application's routing, beside the two steps of the save that grow with its size done
// directly on the same bytes: the prompt-injection scan and one durable write. The rest of the
// difference is the governed road (digests, the standing grant, ledger admission and receipt,
// the host pin's re-hash of the executable), the header, the audit line, the review record that
// reads the file back and hashes it, and the output stage; the executor called directly with the
// same pin shows which share is the executor's. Compare each to the baseline as a ratio.
// The tool's rolling rate is 10 admissions a minute, so the dispatched run stays at 8.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   bash scripts/bench.sh self_healing_save
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bridge/fsutil.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/safety.h"
#include "bridge/self_healing/tools.h"
#include "producer_home.h"
#include "support/dispatch_producer.h"

namespace {

using namespace orrivel;

// 1 MiB of plain shell lines: nothing for the scanner to flag.
std::string script() {
  std::string out;
  for (int i = 0; out.size() < (1u << 20); ++i) out += "echo line " + std::to_string(i % 100000) + "\n";
  out.resize(1u << 20);
  return out;
}

struct Bench : bench_support::ProducerHome {
  Bench() : ProducerHome("orrivel-bench-self-healing"), content(script()) {}
  std::string content;
  double direct_mean_s = 0;  // of the baseline, which runs first
};

Bench& bench() {
  static Bench b;
  return b;
}

bool ready(benchmark::State& state) {
  if (!bench().producer) state.SkipWithError(bench().problem.c_str());
  return bench().producer != nullptr;
}

// Times `step` per iteration; the mean in seconds, 0 when a step failed.
template <class Step>
double timed(benchmark::State& state, Step step) {
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = step();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) return 0;
    state.SetIterationTime(seconds);
    total += seconds;
  }
  return state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
}

void BM_ScanAndDurableWrite(benchmark::State& state) {
  if (!ready(state)) return;
  const auto target = bench().home / "direct.sh";
  bench().direct_mean_s = timed(state, [&] {
    auto scan = scan_prompt_injection(bench().content, "self_healing.tool_save");
    benchmark::DoNotOptimize(scan);
    return fs::write_durable(target, bench().content, {.mode = 0700}).has_value();
  });
  if (bench().direct_mean_s == 0) state.SkipWithError("the direct save failed");
}

// The executor alone, with the pin the dispatcher would hand it: the pin's re-hash of this
// executable, the save (header, scan, durable write, audit line) and the review record.
void BM_ToolsAuthoredSaveExecutor(benchmark::State& state) {
  if (!ready(state)) return;
  auto call = bench().producer->prepare("tools.authored.save", nlohmann::json::object());
  if (!call) {
    state.SkipWithError("prepare failed");
    return;
  }
  const double mean = timed(state, [&] {
    return self_healing::exec_tools_authored_save(call->ctx.hostPin, "direct", bench().content, "sh", "prints lines")
        .has_value();
  });
  if (mean == 0) state.SkipWithError("the executor failed");
  else if (bench().direct_mean_s > 0) state.counters["ratio_to_scan_and_write"] = mean / bench().direct_mean_s;
}

void BM_ToolsAuthoredSaveDispatched(benchmark::State& state) {
  if (!ready(state)) return;
  const nlohmann::json args = {
      {"name", "bench"}, {"extension", "sh"}, {"content", bench().content}, {"description", "prints lines"}};
  std::string problem;
  const double mean = timed(state, [&] {
    // Making the envelope stands for the producer's work; it is small beside the save.
    auto call = bench().producer->prepare("tools.authored.save", args);
    if (!call) return problem = call.error().message, false;
    call->ctx.routing = nullptr;
    auto outcome = local_tool_broker::dispatch_local_tool(call->ctx, call->envelope, call->now_ms);
    if (auto* e = std::get_if<ErrorRecord>(&outcome)) return problem = e->kind + ": " + e->message, false;
    return true;
  });
  if (mean == 0) {
    state.SkipWithError(problem.c_str());
    return;
  }
  if (bench().direct_mean_s > 0) state.counters["ratio_to_scan_and_write"] = mean / bench().direct_mean_s;
}

BENCHMARK(BM_ScanAndDurableWrite)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(BM_ToolsAuthoredSaveExecutor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(BM_ToolsAuthoredSaveDispatched)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace
