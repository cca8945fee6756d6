// inspect_launch_target of a 64 MiB file (the largest identity accepted) beside `sha256sum` of
// the same file in the same run, and how much the inspection raises the peak resident memory
// (the hash streams through one 64 KiB buffer, so it should not grow with the file).
//
//   build/bench/bench_launch_inspection
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bridge/launcher.h"
#include "bridge/process.h"

namespace {

namespace fs = std::filesystem;

// Made once, removed when the process ends.
struct IdentityFile {
  fs::path path;
  ~IdentityFile() {
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
  }
};

const fs::path& identity_file() {
  static const IdentityFile made{[] {
    const fs::path dir = fs::temp_directory_path() / ("orrivel-bench-launch-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "app";
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < 64; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return file;
  }()};
  return made.path;
}

// Mean seconds of one sha256sum run, measured first.
double baseline_mean_s = 0;

// VmHWM in KiB, after optionally resetting it to the current resident size.
long peak_kib(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// The baseline, run first: the system's own tool hashing the same file, process start included.
void BM_Sha256sumBaseline(benchmark::State& state) {
  const fs::path file = identity_file();
  orrivel::process::RunOptions options;
  options.argv = {"sha256sum", file.string()};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.timeout = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto outcome = orrivel::process::run(options);
    if (!outcome || outcome->exit_code != 0) state.SkipWithError("sha256sum failed");
  }
  if (state.iterations())
    baseline_mean_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_Sha256sumBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InspectLaunchTarget(benchmark::State& state) {
  const fs::path file = identity_file();
  long growth = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const long before = peak_kib(true);
    auto facts = orrivel::launcher::inspect_launch_target("bench", file);
    const long after = peak_kib(false);
    if (!facts) state.SkipWithError(facts.error().message.c_str());
    growth = std::max(growth, after - before);
    benchmark::DoNotOptimize(facts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(file)));
  state.counters["peak_growth_kib"] = static_cast<double>(growth);
  if (state.iterations() && baseline_mean_s > 0)
    state.counters["ratio_to_sha256sum"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations()) / baseline_mean_s;
}
BENCHMARK(BM_InspectLaunchTarget)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace
