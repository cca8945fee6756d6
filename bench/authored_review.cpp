// Beginning the owner's review of a 1 MiB authored tool (find and read it, hash it, read the ledger,
// check the text, draw the challenge, set the pause, append the challenge_issued audit line) beside
// `sha256sum` of the same file, the bare cost of reading and hashing it. Compare the begin to the
// baseline as a ratio. Runs in a temporary HOME of its own; no keyring is touched.
//   bash scripts/bench.sh authored_review
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "bridge/authored_tools/review.h"
#include "bridge/input_halt.h"
#include "bridge/process.h"

namespace {

namespace fs = std::filesystem;
using namespace orrivel;

struct Bench {
  Bench() {
    char pattern[] = "/tmp/orrivel-bench-review-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    home = pattern;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    tool = home / ".orrivel-studio" / "tools" / "big.sh";
    fs::create_directories(tool.parent_path());
    std::ofstream out(tool);
    std::string line = "echo 'a line of an ordinary generated script, nothing more to it'\n";
    for (std::size_t written = 0; written < (1u << 20); written += line.size()) out << line;
  }
  ~Bench() {
    close_approval_input_latch();
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }
  fs::path home;
  fs::path tool;
  double baseline_mean_s = 0;
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_Sha256sumOfTheTool(benchmark::State& state) {
  if (bench().home.empty()) return state.SkipWithError("no temporary HOME");
  process::RunOptions options;
  options.argv = {"sha256sum", bench().tool.string()};
  options.inherit_env = true;
  options.stdout_capture.head = 4096;
  bool ok = true;
  bench().baseline_mean_s = bench_support::timed_loop(state, [&] {
    auto run = process::run(options);
    ok = ok && run && run->exit_code == 0;
  });
  if (!ok) state.SkipWithError("sha256sum failed");
}

void BM_BeginReviewOfTheTool(benchmark::State& state) {
  if (bench().home.empty()) return state.SkipWithError("no temporary HOME");
  bool ok = true;
  const double mean = bench_support::timed_loop(state, [&] {
    auto review = authored_tools::authored_tool_begin_review("big.sh", std::nullopt);
    ok = ok && review.has_value();
    benchmark::DoNotOptimize(review);
  });
  authored_tools::authored_tool_end_review();
  if (!ok) return state.SkipWithError("begin failed");
  if (bench().baseline_mean_s > 0) state.counters["ratio_to_sha256sum"] = mean / bench().baseline_mean_s;
}

BENCHMARK(BM_Sha256sumOfTheTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_BeginReviewOfTheTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace
