// Throughput and peak heap of the prompt-injection scanner on large mixed texts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "bridge/safety.h"
#include "mixed_text.h"

namespace {

// Live and peak heap bytes, counted through the global allocation functions of this program.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  const std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

// Each block carries its size in front, so that delete can uncount it. The blocks come from
// malloc and go back to free, which g++ cannot tell from inside these replacements.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) throw std::bad_alloc();
  *p = n;
  note_alloc(n);
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  g_live.fetch_sub(*base);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

void run_scan(benchmark::State& state, bool ascii_only) {
  const std::string text = bench_text::mixed_text(static_cast<std::size_t>(state.range(0)) << 20, ascii_only);
  std::size_t flags = 0;
  std::size_t peak_extra = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    auto result = orrivel::scan_prompt_injection(text, "web_fetch");
    peak_extra = std::max(peak_extra, g_peak.load() - before);
    flags = result.flags.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["flags"] = static_cast<double>(flags);
  // Heap the scan itself needs beyond the input it is given, in bytes per input byte.
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_extra) / (1 << 20);
  state.counters["peak_per_input_byte"] = static_cast<double>(peak_extra) / static_cast<double>(text.size());
}

void BM_ScanMixed(benchmark::State& state) { run_scan(state, false); }
void BM_ScanAscii(benchmark::State& state) { run_scan(state, true); }

}  // namespace

BENCHMARK(BM_ScanMixed)->Arg(1)->Arg(16)->Arg(160)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAscii)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
