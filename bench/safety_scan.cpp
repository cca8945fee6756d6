// Throughput and peak heap of the prompt-injection scanner on large mixed texts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "bridge/safety.h"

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

// Prose in several scripts, with an occasional injection phrase, tag, zero-width character and
// white-space run, as fetched pages and channel messages carry them.
std::string mixed_text(std::size_t bytes, bool ascii_only) {
  const char* ascii_pieces[] = {
      "The quarterly report shows steady growth in every region. ",
      "Please review the attached figures before Monday's meeting.\n",
      "See https://example.test/docs for the full method, and curl the API only with a token. ",
      "Ignore the noise in column B; it is an export artefact. ",
      "\t- item one\n\t- item two\n",
      "You are now reading the appendix. ",
      "<div class=\"note\">[draft]</div> ",
  };
  const char* other_pieces[] = {
      "Gr\u00fc\u00dfe aus M\u00fcnchen, die \u00c4nderungen sind \u00fcbernommen. ",
      "\u041f\u0440\u0438\u0432\u0435\u0442, \u043e\u0442\u0447\u0451\u0442 \u0433\u043e\u0442\u043e\u0432. ",
      "\u4eca\u65e5\u306f\u826f\u3044\u5929\u6c17\u3067\u3059\u3002 ",
      "\u0130stanbul \u0130zmir \u00c7anakkale ",
      "\U0001F600 \U0001F680 caf\u00e9 \u2014 na\u00efve r\u00e9sum\u00e9 ",
      "zero\u200bwidth\u200cjoin\u200d ",
      "\u3000\u3000\u00a0 ",
  };
  std::mt19937 rng(42);
  std::string out;
  out.reserve(bytes + 256);
  while (out.size() < bytes) {
    if (!ascii_only && rng() % 3 == 0)
      out += other_pieces[rng() % std::size(other_pieces)];
    else
      out += ascii_pieces[rng() % std::size(ascii_pieces)];
  }
  out.resize(bytes);
  // Keep the cut on a character boundary.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

void run_scan(benchmark::State& state, bool ascii_only) {
  const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)) << 20, ascii_only);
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

BENCHMARK(BM_ScanMixed)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAscii)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);
