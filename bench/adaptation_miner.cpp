// One adaptation pass over 3,000 and 30,000 turn records in 100 groups, beside a bare strict parse
// of the same lines, so the figure is the pass's cost (grouping, state and seen list) over reading
// the log, and its growth from 3,000 to 30,000 records. Every group is already in the seen list,
// so a pass proposes nothing and sends nothing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bridge/adaptation.h"
#include "bridge/json_strict.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;

constexpr int kGroups = 100;

std::string turn_log(int records) {
  std::string log;
  for (int i = 0; i < records; ++i) {
    const int group = i % kGroups;
    log += "{\"ts\":\"2026-01-" + std::to_string(10 + i % 7) + "T08:00:00Z\",\"tokens\":[\"topic" +
           std::to_string(group) + "\",\"verb" + std::to_string(group) + "\",\"object" + std::to_string(group) +
           "\"],\"replySize\":\"medium\",\"durationBucket\":\"short\",\"success\":" + (i % 3 ? "true" : "false") +
           "}\n";
  }
  return log;
}

std::string seen_list() {
  std::string seen;
  for (int group = 0; group < kGroups; ++group) {
    std::string key = "object" + std::to_string(group) + ",topic" + std::to_string(group) + ",verb" +
                      std::to_string(group);
    seen += "{\"key\":\"" + key + "\",\"action\":\"ship\",\"ts\":\"2026-01-01T00:00:00Z\"}\n";
  }
  return seen;
}

// One temporary HOME per log size, chosen by pointing HOME at it before each run.
struct Homes {
  stdfs::path root;
  std::map<int, stdfs::path> by_size;
  std::map<int, std::string> logs;

  Homes() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-adaptation-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (int size : {3000, 30000}) {
      const stdfs::path home = root / std::to_string(size);
      const stdfs::path dir = home / ".orrivel-studio" / "adaptation";
      stdfs::create_directories(dir);
      logs[size] = turn_log(size);
      std::ofstream(dir / "turn-log.jsonl") << logs[size];
      std::ofstream(dir / "seen-fingerprints.jsonl") << seen_list();
      by_size[size] = home;
    }
  }
  ~Homes() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

Homes& homes() {
  static Homes instance;
  return instance;
}

void BM_AdaptationPass(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  ::setenv("HOME", homes().by_size[size].c_str(), 1);
  for (auto _ : state) {
    auto outcome = adaptation::run_adaptation_pass();
    if (!outcome || *outcome) state.SkipWithError("the pass failed or proposed a candidate");
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations() * size);
}
BENCHMARK(BM_AdaptationPass)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

// The baseline: every line of the same log parsed strictly, nothing else.
void BM_BareParse(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const std::string& log = homes().logs[size];
  for (auto _ : state) {
    std::size_t parsed = 0;
    std::string_view rest = log;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      if (json::parse_strict(rest.substr(0, end))) ++parsed;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations() * size);
}
BENCHMARK(BM_BareParse)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);

}  // namespace
