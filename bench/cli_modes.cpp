// The command-line modes as a person starts them: the application executable, a fresh process per
// run. `--cli-self-healing-list` over 10 and 1,000 saved artifacts beside `ls -l` of the same
// files (the least any listing of them costs), and `--smoke-check` beside `/bin/true` (the least
// any process start costs). Each iteration runs both, so load on the machine weighs on them alike;
// the ratio is the mode's time over its baseline's.
//
//   build/bench/bench_cli_modes   (runs build/orrivel-studio next to this directory)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/process.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

stdfs::path app_path() {
  return stdfs::canonical("/proc/self/exe").parent_path().parent_path() / "orrivel-studio";
}

// A HOME with `count` saved artifacts: skills, tools and agents in turn, each with a short body.
stdfs::path make_home(int count) {
  const stdfs::path home = stdfs::temp_directory_path() / ("bench-cli-" + std::to_string(::getpid()) + "-" +
                                                           std::to_string(count));
  stdfs::remove_all(home);
  const stdfs::path data = home / ".orrivel-studio";
  for (int i = 0; i < count; ++i) {
    const std::string name = "item-" + std::to_string(i);
    stdfs::path file;
    switch (i % 3) {
      case 0: file = data / "skills" / name / "SKILL.md"; break;
      case 1: file = data / "tools" / (name + ".sh"); break;
      default: file = data / "agents" / name / "AGENT.md"; break;
    }
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << "---\nname: " << name << "\ndescription: saved artifact " << i << "\n---\nbody\n";
  }
  stdfs::create_directories(data);
  return home;
}

// The listed files, as ls is given them.
std::vector<std::string> listed_files(const stdfs::path& home) {
  std::vector<std::string> files;
  for (const auto& e : stdfs::recursive_directory_iterator(home / ".orrivel-studio"))
    if (e.is_regular_file()) files.push_back(e.path().string());
  return files;
}

double run_seconds(const orrivel::process::RunOptions& options, benchmark::State& state) {
  const auto t0 = Clock::now();
  auto run = orrivel::process::run(options);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!run || run->exit_code != 0) state.SkipWithError("a child failed");
  return seconds;
}

orrivel::process::RunOptions child(std::vector<std::string> argv, const stdfs::path& home) {
  orrivel::process::RunOptions options;
  options.argv = std::move(argv);
  options.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  options.stdout_capture.head = 1 << 20;
  options.timeout = std::chrono::seconds(60);
  return options;
}

void BM_SelfHealingListBesideLs(benchmark::State& state) {
  const stdfs::path home = make_home(static_cast<int>(state.range(0)));
  const auto mode = child({app_path().string(), "--cli-self-healing-list"}, home);
  std::vector<std::string> ls_argv = {"/bin/ls", "-l"};
  for (std::string& f : listed_files(home)) ls_argv.push_back(std::move(f));
  const auto ls = child(ls_argv, home);
  double mode_total = 0, ls_total = 0;
  for (auto _ : state) {
    const double m = run_seconds(mode, state);
    ls_total += run_seconds(ls, state);
    mode_total += m;
    state.SetIterationTime(m);
  }
  state.counters["artifacts"] = static_cast<double>(state.range(0));
  state.counters["ratio"] = ls_total > 0 ? mode_total / ls_total : 0;
  stdfs::remove_all(home);
}
BENCHMARK(BM_SelfHealingListBesideLs)->Arg(10)->Arg(1000)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_SmokeCheckBesideTrue(benchmark::State& state) {
  const stdfs::path home = make_home(0);
  const auto smoke = child({app_path().string(), "--smoke-check"}, home);
  const auto baseline = child({"/bin/true"}, home);
  double smoke_total = 0, true_total = 0;
  for (auto _ : state) {
    const double s = run_seconds(smoke, state);
    true_total += run_seconds(baseline, state);
    smoke_total += s;
    state.SetIterationTime(s);
  }
  state.counters["ratio"] = true_total > 0 ? smoke_total / true_total : 0;
  stdfs::remove_all(home);
}
BENCHMARK(BM_SmokeCheckBesideTrue)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
