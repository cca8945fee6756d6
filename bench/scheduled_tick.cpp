// A scheduler pass over 1,000 task files of which ten are due (ten jobs created, ten tasks
// saved) beside listing the same directory, the part of the pass every task costs.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridge/scheduled_tasks.h"
#include "bridge/scheduled_tasks/scheduler.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;

constexpr int kTasks = 1000;
// Must divide kTasks evenly, since every (kTasks / kDue)th task is made due: a step of 100 picks n
// = 0, 100, ..., 900, exactly ten, whereas 3 would give a step of 333 and four due tasks.
constexpr int kDue = 10;

struct Home {
  stdfs::path home;
  stdfs::path dir;
  // Copies taken with nextRunAt still empty, so saving them again undoes what a pass wrote to
  // those files.
  std::vector<scheduled_tasks::ScheduledTask> due;

  Home() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-tick-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::setenv("TZ", "Europe/Berlin", 1);
    // Resolved only after HOME points at the scratch directory, so the tasks land there.
    dir = *scheduled_tasks::scheduled_tasks_dir();
    for (int n = 0; n < kTasks; ++n) {
      auto task = scheduled_tasks::new_scheduled_task("Summarise the inbox and file the receipts, run " +
                                                          std::to_string(n),
                                                      n % 2 ? "weekdays at 08:00" : "every 30 minutes");
      task.createdAt = 1799744400 + n;
      // Far ahead for the others; the due ones are made due again before every pass.
      task.nextRunAt = n % (kTasks / kDue) == 0 ? std::nullopt : std::optional<int64_t>(4102444800);
      if (!scheduled_tasks::save_scheduled_task(dir, task)) std::abort();
      if (!task.nextRunAt) due.push_back(task);
    }
  }
  ~Home() {
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }

  // Called before each pass: a task that has fired would otherwise not count as due next time, and
  // the jobs of earlier passes would pile up.
  void make_due_again() {
    for (auto& task : due)
      if (!scheduled_tasks::save_scheduled_task(dir, task)) std::abort();
    std::error_code ec;
    stdfs::remove_all(home / ".orrivel-studio" / "jobs", ec);
  }
};

Home& home() {
  // Built on first use and shared by both benchmarks, so the thousand files are written once and
  // removed at exit.
  static Home h;
  return h;
}

void BM_TickTenDueOfAThousand(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) {
    // Rewriting ten files and deleting the jobs stays out of the measured time.
    state.PauseTiming();
    h.make_due_again();
    state.ResumeTiming();
    auto fired = scheduled_tasks::tick_scheduled_tasks();
    if (!fired || *fired != kDue) state.SkipWithError("the pass did not fire the due tasks");
  }
}

void BM_ListTheSameDirectory(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) {
    auto listed = scheduled_tasks::list_scheduled_tasks(h.dir);
    // Passes rewrite task files under the same ids, so the count holds at kTasks even after the
    // tick benchmark has run.
    if (!listed || listed->size() != kTasks) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}

BENCHMARK(BM_TickTenDueOfAThousand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ListTheSameDirectory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
