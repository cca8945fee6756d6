// The longest schedule scan (a cron line that never matches, 527,040 local-time conversions)
// beside a bare loop of localtime_r over the same minutes, and listing 1,000 task files beside
// reading and parsing the same files by name.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridge/fsutil.h"
#include "bridge/scheduled_tasks.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;

constexpr uint64_t kStart = 1799744400;  // 2027-01-12T09:00:00Z
constexpr int64_t kCronCandidates = 527040;
constexpr int kTasks = 1000;

// A zone with daylight saving, so the conversions do the work they do on a real desktop.
void use_zone() {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
}

void BM_NeverMatchingCronScan(benchmark::State& state) {
  use_zone();
  const auto schedule = scheduled_tasks::parse_schedule_expr("75 * * * *");
  for (auto _ : state) {
    const int64_t next = scheduled_tasks::next_run_after(*schedule, kStart);
    if (next != scheduled_tasks::kNever) state.SkipWithError("the scan matched");
    benchmark::DoNotOptimize(next);
  }
}

void BM_BareLocaltimeLoop(benchmark::State& state) {
  use_zone();
  for (auto _ : state) {
    int sum = 0;
    for (int64_t i = 0; i < kCronCandidates; ++i) {
      const std::time_t t = static_cast<std::time_t>(kStart + i * 60);
      std::tm tm{};
      ::localtime_r(&t, &tm);
      sum += tm.tm_min;
    }
    benchmark::DoNotOptimize(sum);
  }
}

// One temporary HOME with 1,000 saved tasks for the whole program, removed at exit.
struct Store {
  stdfs::path home;
  stdfs::path dir;
  std::vector<std::string> ids;

  Store() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-tasks-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    dir = *scheduled_tasks::scheduled_tasks_dir();
    for (int n = 0; n < kTasks; ++n) {
      auto task = scheduled_tasks::new_scheduled_task("Summarise the inbox and file the receipts, run " +
                                                          std::to_string(n),
                                                      "weekdays at 08:00");
      task.createdAt = 1799744400 + n % 97;
      task.nextRunAt = 1799830800;
      task.notes = "made by the benchmark";
      if (!scheduled_tasks::save_scheduled_task(dir, task)) std::abort();
      ids.push_back(task.id);
    }
  }
  ~Store() {
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_ListTasks(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto listed = scheduled_tasks::list_scheduled_tasks(s.dir);
    if (!listed || listed->size() != kTasks) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}

// The floor under the listing: the same files read and parsed by known name, no directory walk,
// no checks of the name and no sort.
void BM_ReadAndParseAlone(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    std::size_t loaded = 0;
    for (const auto& id : s.ids) {
      auto bytes = fs::read_file_bounded(s.dir / (id + ".json"), 1 << 20);
      if (bytes && scheduled_tasks::parse_scheduled_task(*bytes)) ++loaded;
    }
    if (loaded != kTasks) state.SkipWithError("reading failed");
  }
}

BENCHMARK(BM_NeverMatchingCronScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BareLocaltimeLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ListTasks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ReadAndParseAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
