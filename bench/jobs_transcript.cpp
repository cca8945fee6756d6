// The transcript tail: the last 5,000 events of transcripts of 10,000 and 100,000 lines, beside
// the floor of reading the same file and splitting it into lines, and beside parsing every line
// from the start (what a tail that walks forward would pay).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bridge/fsutil.h"
#include "bridge/jobs.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel::jobs;

constexpr std::uint32_t kLimit = 5000;
constexpr const char* kJobId = "job_0000000000aa";

// A jobs directory in /tmp per line count, filled once: a realistic mix of kinds, mostly action
// events with observations of a few hundred bytes.
const stdfs::path& jobs_root(std::int64_t lines) {
  static std::map<std::int64_t, stdfs::path> roots;
  auto it = roots.find(lines);
  if (it != roots.end()) return it->second;
  char pattern[] = "/tmp/orrivel-bench-jobs-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  stdfs::path root = stdfs::path(pattern) / "jobs";
  stdfs::create_directories(root / kJobId);
  std::string text;
  const std::string observation(300, 'o');
  for (std::int64_t i = 0; i < lines; ++i) {
    TranscriptEvent e;
    e.ts = 1765000000 + static_cast<std::uint64_t>(i);
    e.seq = static_cast<std::uint64_t>(i);
    switch (i % 5) {
      case 0: e.payload = event::Reflection{static_cast<std::uint32_t>(i), false, "Keep going with the next step."}; break;
      case 1: e.payload = event::ApprovalRequested{"s" + std::to_string(i), "delete_files"}; break;
      default:
        e.payload = event::Action{"s" + std::to_string(i), "search_web", "q=trains to Bern", 1200, 800, 0,
                                  observation, std::nullopt};
    }
    text += write_transcript_event(e);
    text += '\n';
  }
  if (!orrivel::fs::write_file_atomic(root / kJobId / "transcript.jsonl", text)) std::abort();
  if (roots.empty())
    std::atexit([] {
      for (auto& [n, r] : roots) stdfs::remove_all(r.parent_path());
    });
  return roots.emplace(lines, root).first->second;
}

void BM_TailTranscript(benchmark::State& state) {
  const stdfs::path& root = jobs_root(state.range(0));
  for (auto _ : state) {
    auto events = tail_transcript(root, kJobId, kLimit);
    if (!events || events->size() != kLimit) state.SkipWithError("tail failed");
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_TailTranscript)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The floor: the whole file read and cut into lines, nothing parsed.
void BM_ReadAndSplitLines(benchmark::State& state) {
  const stdfs::path path = jobs_root(state.range(0)) / kJobId / "transcript.jsonl";
  for (auto _ : state) {
    auto bytes = orrivel::fs::read_file_bounded(path, std::numeric_limits<std::uint64_t>::max());
    if (!bytes) state.SkipWithError("read failed");
    std::string_view text = *bytes;
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      benchmark::DoNotOptimize(text.substr(pos, end - pos));
      ++lines;
      pos = end + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_ReadAndSplitLines)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Every line parsed from the start with the cursor, the last 5,000 kept.
void BM_ReadEveryEventForward(benchmark::State& state) {
  const stdfs::path path = jobs_root(state.range(0)) / kJobId / "transcript.jsonl";
  for (auto _ : state) {
    auto bytes = orrivel::fs::read_file_bounded(path, std::numeric_limits<std::uint64_t>::max());
    if (!bytes) state.SkipWithError("read failed");
    TranscriptCursor cursor{*bytes};
    std::size_t events = 0;
    while (auto e = read_transcript_event(cursor)) {
      benchmark::DoNotOptimize(e);
      ++events;
    }
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_ReadEveryEventForward)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
