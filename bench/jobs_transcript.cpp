// The transcript tail: the last 5,000 events of transcripts of 10,000 and 100,000 lines, beside
// the floor of reading the same file and splitting it into lines, and beside parsing every line
// from the start (what a tail that walks forward would pay).
//
// BM_TailOverALongLine/N: the tail of 5 over a file whose end is one unfinished line of N MiB,
// beside a file with the same N MiB in plain 4 KiB lines that hold no event (so both tails read
// every byte), each with the peak resident size of one tail in a forked child (the parent's pages
// included, alike for both). Past the store's 64 MiB limit on one line the peak resident size
// stays flat as N grows, and the time grows no faster than the plain lines' does.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// A jobs directory per size and shape, written once: five events, then N MiB either as one line
// without its line feed or as plain lines.
const stdfs::path& long_line_root(std::int64_t mib, bool one_line) {
  static std::map<std::pair<std::int64_t, bool>, stdfs::path> roots;
  auto it = roots.find({mib, one_line});
  if (it != roots.end()) return it->second;
  char pattern[] = "/tmp/orrivel-bench-jobs-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  stdfs::path root = stdfs::path(pattern) / "jobs";
  stdfs::create_directories(root / kJobId);
  std::ofstream out(root / kJobId / "transcript.jsonl", std::ios::binary);
  for (std::uint64_t i = 0; i < 5; ++i)
    out << write_transcript_event({event::Pause{"paused " + std::to_string(i)}, 1765000000 + i, i}) << '\n';
  const std::string plain_line = std::string(4095, 'p') + "\n";
  const std::string chunk = one_line ? std::string(1 << 20, 'x') : [&] {
    std::string c;
    while (c.size() < (1u << 20)) c += plain_line;
    return c;
  }();
  for (std::int64_t i = 0; i < mib; ++i) out << chunk;
  out.close();
  if (!out) std::abort();
  if (roots.empty())
    std::atexit([] {
      for (auto& [key, r] : roots) stdfs::remove_all(r.parent_path());
    });
  return roots.emplace(std::make_pair(mib, one_line), root).first->second;
}

bool tail_of_five(const stdfs::path& root) {
  auto events = tail_transcript(root, kJobId, 5);
  return events && events->size() == 5;
}

// One tail in a forked child, so the figure is that tail's alone.
double peak_rss_mib_of_tail(const stdfs::path& root) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(tail_of_five(root) ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_TailOverALongLine(benchmark::State& state) {
  const stdfs::path& long_root = long_line_root(state.range(0), true);
  const stdfs::path& plain_root = long_line_root(state.range(0), false);
  const auto timed_ms = [&](const stdfs::path& root) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!tail_of_five(root)) state.SkipWithError("tail failed");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> plain_ms, long_ms;
  for (int i = 0; i < 5; ++i) plain_ms.push_back(timed_ms(plain_root));
  for (auto _ : state) {
    long_ms.push_back(timed_ms(long_root));
    state.SetIterationTime(long_ms.back() / 1e3);
  }
  if (long_ms.empty()) return;
  const double long_rss = peak_rss_mib_of_tail(long_root), plain_rss = peak_rss_mib_of_tail(plain_root);
  state.counters["plain_ms"] = median(plain_ms);
  state.counters["time_ratio_to_plain"] = median(long_ms) / median(plain_ms);
  state.counters["peak_rss_mib"] = long_rss;
  state.counters["plain_peak_rss_mib"] = plain_rss;
  state.counters["rss_ratio_to_plain"] = long_rss / plain_rss;
}
BENCHMARK(BM_TailOverALongLine)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
