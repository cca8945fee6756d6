// tools.authored.run of a trivial sh tool as the agent calls it, through the whole dispatcher with
// the application's routing, beside shell.run of `bash <that file>` through the same road and
// `bash <file>` alone. Compare both dispatched runs to the bare one as ratios; the difference
// between the two dispatched runs is the runner's own work (finding and hashing the file, the
// ledger's switch, the interpreter look-up on PATH, the mode change). Each tool's rolling rate
// is 20 and 60 admissions a minute: the dispatched loops stay at 15 with one warm-up call.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   bash scripts/bench.sh authored_tool_run
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "bench_support.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/process.h"
#include "producer_home.h"
#include "support/dispatch_producer.h"

namespace {

namespace fs = std::filesystem;
using namespace orrivel;

constexpr int kDispatched = 15;

struct Bench : bench_support::ProducerHome {
  Bench() : ProducerHome("orrivel-bench-authored-run") {
    if (!producer) return;
    tool = home / ".orrivel-studio" / "tools" / "trivial.sh";
    fs::create_directories(tool.parent_path());
    std::ofstream(tool) << "exit 0\n";
    ::chmod(tool.c_str(), 0700);
  }
  // One call through the dispatcher with the application's routing; the seconds it took, or a
  // negative number when it failed. Making the envelope stands for the producer's work and is
  // not timed.
  double dispatch(std::string_view name, const nlohmann::json& args) {
    auto call = producer->prepare(name, args);
    if (!call) return -1;
    call->ctx.routing = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = local_tool_broker::dispatch_local_tool(call->ctx, call->envelope, call->now_ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (auto* e = std::get_if<ErrorRecord>(&outcome))
      std::fprintf(stderr, "[bench] %s: %s\n", e->kind.c_str(), e->message.c_str());
    return std::holds_alternative<local_tool_broker::CompletedToolCall>(outcome) ? seconds : -1;
  }
  fs::path tool;
  double bare_mean_s = 0;  // of the baseline, which runs first
};

Bench& bench() {
  static Bench b;
  return b;
}

bool ready(benchmark::State& state) {
  if (!bench().producer) state.SkipWithError(bench().problem.c_str());
  return bench().producer != nullptr;
}

void BM_BashFileAlone(benchmark::State& state) {
  if (!ready(state)) return;
  process::RunOptions options;
  options.argv = {"bash", bench().tool.string()};
  options.inherit_env = true;
  bool ok = true;
  bench().bare_mean_s = bench_support::timed_loop(state, [&] {
    auto run = process::run(options);
    ok = ok && run && run->exit_code == 0;
  });
  if (!ok) state.SkipWithError("bash failed");
}

// Times `name` through the dispatcher after one untimed call (the login-shell capture of the
// process is not part of a run) and reports its ratio to the bare run.
void time_dispatched(benchmark::State& state, std::string_view name, const nlohmann::json& args) {
  if (!ready(state)) return;
  if (bench().dispatch(name, args) < 0) {
    state.SkipWithError("the warm-up call failed");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const double seconds = bench().dispatch(name, args);
    if (seconds < 0) {
      state.SkipWithError("a dispatched call failed");
      return;
    }
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (bench().bare_mean_s > 0) state.counters["ratio_to_bash_file"] = mean / bench().bare_mean_s;
}

void BM_ShellRunBashFileDispatched(benchmark::State& state) {
  time_dispatched(state, "shell.run", {{"command", "bash"}, {"args", {bench().tool.string()}}});
}

void BM_AuthoredToolRunDispatched(benchmark::State& state) {
  time_dispatched(state, "tools.authored.run", {{"name", "trivial.sh"}});
}

BENCHMARK(BM_BashFileAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_ShellRunBashFileDispatched)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kDispatched);
BENCHMARK(BM_AuthoredToolRunDispatched)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kDispatched);

}  // namespace
