// shell.run of `true` (environment, session, group kill and probe, halt watch, kept output) beside
// `bash -c true` started directly through the same child runner: the difference is the runner's
// own cost per command.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "bridge/process.h"
#include "bridge/shell/login_env.h"
#include "bridge/shell/runner.h"

namespace {

using namespace orrivel;

void BM_ShellRunTrue(benchmark::State& state) {
  (void)login_shell_environment();  // the one-time capture is not part of a run
  ShellRunRequest request;
  request.command = "true";
  for (auto _ : state) {
    auto outcome = run_shell_command(request);
    if (!outcome || outcome->exitCode != 0) state.SkipWithError("shell.run failed");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_ShellRunTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BashCTrue(benchmark::State& state) {
  bench_support::time_bash_c_true(state);
}
BENCHMARK(BM_BashCTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
