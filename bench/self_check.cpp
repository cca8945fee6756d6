// The self-check report on a fresh HOME, beside the one piece of it that dominates: the
// instruction context built alone for the same prompt, in the same run. The counter "ratio" is the
// report's mean time over the context build's.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bridge/instruction_retrieval.h"
#include "bridge/self_check.h"

namespace {

namespace stdfs = std::filesystem;

struct SelfCheckBenchHome {
  stdfs::path dir;
  SelfCheckBenchHome() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    setenv("HOME", dir.c_str(), 1);
    // The first build writes the registry; the measured ones find it current.
    (void)orrivel::instruction_retrieval::build_instruction_context(orrivel::self_check::kSelfCheckPrompt);
  }
  ~SelfCheckBenchHome() { stdfs::remove_all(dir); }
};

double g_context_seconds = 0;

void BM_ContextBuildAlone(benchmark::State& state) {
  SelfCheckBenchHome home;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(orrivel::instruction_retrieval::build_instruction_context(orrivel::self_check::kSelfCheckPrompt));
  g_context_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
}
BENCHMARK(BM_ContextBuildAlone)->Unit(benchmark::kMillisecond);

void BM_RunSelfChecks(benchmark::State& state) {
  SelfCheckBenchHome home;
  (void)orrivel::self_check::run_self_checks();  // the login shell's one capture is not measured
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(orrivel::self_check::run_self_checks());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(state.iterations());
  if (g_context_seconds > 0) state.counters["ratio"] = seconds / g_context_seconds;
}
BENCHMARK(BM_RunSelfChecks)->Unit(benchmark::kMillisecond);

}  // namespace
