// The scanner beside a grep engine doing the same search: ripgrep looking for the scanner's 72
// phrases as fixed strings, case-insensitively (`rg -F -i`), over the same 160 MiB of mixed text,
// both on one core. Each iteration runs both, so load on the machine weighs on them alike. The
// times are CPU times (the scanning thread's; ripgrep's user and system time), which a busy
// machine distorts less than wall time; the counters take the fastest iteration of each, and the
// ratio is the scanner's throughput over ripgrep's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/process.h"  // find_program
#include "bridge/safety.h"
#include "mixed_text.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTextBytes = std::size_t{160} << 20;

// This process and every child it starts run on the core it is on now.
bool pin_to_one_core() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

struct Inputs {
  fsys::path dir;
  std::string text;
  fsys::path text_file;
  fsys::path phrase_file;
  ~Inputs() {
    std::error_code ec;
    fsys::remove_all(dir, ec);
  }
};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

// Runs the command with its output on the null device; its CPU time, or a negative value when
// it did not run or did not exit with status 0.
double run_for_cpu_seconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void write_file(const fsys::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void BM_ScannerBesideRipgrep(benchmark::State& state) {
  const auto rg = orrivel::process::find_program("rg");
  if (!rg) {
    state.SkipWithError("ripgrep (rg) is not installed");
    return;
  }
  if (!pin_to_one_core()) {
    state.SkipWithError("cannot pin the benchmark to one core");
    return;
  }
  Inputs in;
  const char* tmp = std::getenv("TMPDIR");
  in.dir = fsys::path(tmp && *tmp ? tmp : "/tmp") / ("orrivel-scan-bench." + std::to_string(::getpid()));
  fsys::create_directories(in.dir);
  in.text = bench_text::mixed_text(kTextBytes, false);
  in.text_file = in.dir / "text.txt";
  in.phrase_file = in.dir / "phrases.txt";
  write_file(in.text_file, in.text);
  std::string phrases;
  for (auto phrase : orrivel::prompt_injection_phrases()) (phrases += phrase) += '\n';
  write_file(in.phrase_file, phrases);

  // -c: count the matching lines, so that every line is searched and little is written.
  const std::vector<std::string> rg_argv = {rg->string(), "--no-config", "-F", "-i", "-c", "-j1", "-f",
                                            in.phrase_file.string(), in.text_file.string()};

  double scan_seconds = 1e9, rg_seconds = 1e9;
  std::size_t flags = 0;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    auto result = orrivel::scan_prompt_injection(in.text, "web_fetch");
    const double scan = thread_cpu_seconds() - start;
    flags = result.flags.size();
    benchmark::DoNotOptimize(result);

    const double grep = run_for_cpu_seconds(rg_argv);
    if (grep < 0) {
      state.SkipWithError("ripgrep did not run or found nothing");
      return;
    }
    scan_seconds = std::min(scan_seconds, scan);
    rg_seconds = std::min(rg_seconds, grep);
    state.SetIterationTime(scan);
  }
  const double bytes = static_cast<double>(in.text.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes * static_cast<double>(state.iterations())));
  state.counters["scanner_MBps"] = bytes / scan_seconds / 1e6;
  state.counters["ripgrep_MBps"] = bytes / rg_seconds / 1e6;
  state.counters["ratio"] = rg_seconds / scan_seconds;
  state.counters["flags"] = static_cast<double>(flags);
}

}  // namespace

BENCHMARK(BM_ScannerBesideRipgrep)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
