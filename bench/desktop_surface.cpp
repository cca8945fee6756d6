// One probe of the foreground surface (three xprop runs, the window's properties parsed, the exe
// link read) beside three bare `xprop -root _NET_ACTIVE_WINDOW` runs, on the same private X server
// with the same active window. The ratio is what the probe adds to the three processes it starts:
// the cleared environment, the trusted-program check, the bounded capture and the parsing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "bridge/desktop_surface_policy.h"
#include "bridge/process.h"

// Last: it includes Xlib, whose macros (Status, Bool) would rename names of the headers above.
#include "bench_desktop.h"

namespace {

using namespace orrivel;

using bench::desktop;

// The baseline runs first; the probe's ratio is taken against its mean.
double g_bare_mean = 0;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ThreeBareXpropRuns(benchmark::State& state) {
  process::RunOptions options;
  options.argv = {"/usr/bin/xprop", "-root", "_NET_ACTIVE_WINDOW"};
  options.env = {{"DISPLAY", desktop().server.display()}};
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      auto ran = process::run(options);
      if (!ran || ran->exit_code != 0) {
        state.SkipWithError("xprop failed");
        return;
      }
      benchmark::DoNotOptimize(ran->out.bytes.size());
    }
  }
  g_bare_mean = seconds_since(t0) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ThreeBareXpropRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeActiveSurface(benchmark::State& state) {
  desktop();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto probed = desktop_surface_policy::probe_active_x11_surface();
    if (!probed) {
      state.SkipWithError(probed.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(probed->pid);
  }
  const double mean = seconds_since(t0) / static_cast<double>(state.iterations());
  if (g_bare_mean > 0) state.counters["ratio_to_three_bare_xprop"] = mean / g_bare_mean;
}
BENCHMARK(BM_ProbeActiveSurface)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
