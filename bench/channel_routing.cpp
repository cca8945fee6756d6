// An append to a full conversation history (read, defuse, rewrite, rename under the lock) beside
// one bare durable write of the same bytes, and the cleaning of agent output from 0.1 to 1 MB,
// both of mixed text and of unclosed "<|" runs, whose time must grow with the size alone.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bridge/channel_routing.h"
#include "bridge/fsutil.h"
#include "mixed_text.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;

constexpr std::string_view kKey = "telegram:bench";

// One temporary HOME for the whole program with a conversation of 16 turns, removed at exit.
struct FullHistory {
  stdfs::path home;
  stdfs::path file;
  std::string bytes;

  FullHistory() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-history-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    for (int i = 0; i < 8; ++i)
      channel_routing::append_channel_history(kKey, bench_text::mixed_text(1500, false),
                                              bench_text::mixed_text(2500, false));
    file = *channel_routing::channel_history_path(kKey);
    bytes = fs::read_file_bounded(file, 1 << 22).value_or("");
  }
  ~FullHistory() {
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
};

FullHistory& full_history() {
  static FullHistory h;
  return h;
}

void BM_AppendToFullHistory(benchmark::State& state) {
  FullHistory& h = full_history();
  const std::string owner = bench_text::mixed_text(1500, false);
  const std::string answer = bench_text::mixed_text(2500, false);
  for (auto _ : state) channel_routing::append_channel_history(kKey, owner, answer);
  if (channel_routing::load_channel_history(kKey).size() != 16) state.SkipWithError("the history lost its turns");
  state.counters["file_bytes"] = static_cast<double>(h.bytes.size());
}

// The floor: the same bytes written durably once, no read, no defusing, no lock.
void BM_BareDurableWrite(benchmark::State& state) {
  FullHistory& h = full_history();
  const stdfs::path target = h.file.parent_path() / "bare.json";
  for (auto _ : state)
    if (!fs::write_durable(target, h.bytes)) state.SkipWithError("write failed");
  state.counters["file_bytes"] = static_cast<double>(h.bytes.size());
}

void strip_bench(benchmark::State& state, const std::string& input) {
  for (auto _ : state) benchmark::DoNotOptimize(channel_routing::strip_control_markup(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}

// Prose with a control token and a leaked call target every few hundred bytes.
void BM_StripMixedText(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::string input;
  while (input.size() < size) {
    input += bench_text::mixed_text(400, false);
    input += " <|im_end|> to=functions.files_read_2 ";
  }
  input.resize(size);
  strip_bench(state, input);
}

// Nothing but openers without a closer: every one is kept, and none may search the rest again.
void BM_StripUnclosedRuns(benchmark::State& state) {
  std::string input;
  while (input.size() < static_cast<std::size_t>(state.range(0))) input += "<|";
  strip_bench(state, input);
}

BENCHMARK(BM_AppendToFullHistory)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BareDurableWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_StripMixedText)->Arg(100'000)->Arg(250'000)->Arg(500'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripUnclosedRuns)->Arg(100'000)->Arg(250'000)->Arg(500'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
