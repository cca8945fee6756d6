// tools.authored.save of a 1 MiB script as the agent calls it, through the whole dispatcher with
// the application's routing, beside the two steps of the save that grow with its size done
// directly on the same bytes: the prompt-injection scan and one durable write. The rest of the
// difference is the governed road (digests, the standing grant, ledger admission and receipt,
// the host pin's re-hash of the executable), the header, the audit line, the review record that
// reads the file back and hashes it, and the output stage. Compare the pair as a ratio.
// The tool's rolling rate is 10 admissions a minute, so the dispatched run stays at 8.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   bash scripts/bench.sh self_healing_save
#include <benchmark/benchmark.h>

#include <string>

#include "bridge/fsutil.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/safety.h"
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
};

Bench& bench() {
  static Bench b;
  return b;
}

bool ready(benchmark::State& state) {
  if (!bench().producer) state.SkipWithError(bench().problem.c_str());
  return bench().producer != nullptr;
}

void BM_ScanAndDurableWrite(benchmark::State& state) {
  if (!ready(state)) return;
  const auto target = bench().home / "direct.sh";
  for (auto _ : state) {
    auto scan = scan_prompt_injection(bench().content, "self_healing.tool_save");
    benchmark::DoNotOptimize(scan);
    if (!fs::write_durable(target, bench().content, {.mode = 0700})) {
      state.SkipWithError("write failed");
      break;
    }
  }
}

void BM_ToolsAuthoredSaveDispatched(benchmark::State& state) {
  if (!ready(state)) return;
  const nlohmann::json args = {
      {"name", "bench"}, {"extension", "sh"}, {"content", bench().content}, {"description", "prints lines"}};
  for (auto _ : state) {
    // Making the envelope stands for the producer's work and is not timed.
    state.PauseTiming();
    auto call = bench().producer->prepare("tools.authored.save", args);
    state.ResumeTiming();
    if (!call) {
      state.SkipWithError("prepare failed");
      break;
    }
    call->ctx.routing = nullptr;
    auto outcome = local_tool_broker::dispatch_local_tool(call->ctx, call->envelope, call->now_ms);
    if (auto* e = std::get_if<ErrorRecord>(&outcome)) {
      state.SkipWithError((e->kind + ": " + e->message).c_str());
      break;
    }
  }
}

BENCHMARK(BM_ScanAndDurableWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_ToolsAuthoredSaveDispatched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
