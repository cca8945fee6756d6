// git.status through its executor on a repository of 10,000 files, beside the same status
// listing run directly with the system git. The ratio is what the tool's checks cost: the host
// pin, the repository resolution, the configuration checks before every command and the branch
// and HEAD lookups.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <stdlib.h>

#include "bench_support.h"
#include "bridge/git_tools/tools.h"
#include "bridge/process.h"

namespace {

namespace fs = std::filesystem;
using namespace orrivel;

constexpr int kFiles = 10000;

struct Fixture {
  fs::path base;
  fs::path repo;
  local_tool_host::HostPin pin;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "orrivel-bench-git-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    base = tmpl;
    repo = base / "repo";
    bench_support::make_listing_repo(repo, kFiles);
    std::ofstream(base / "host.bin") << "host stand-in";
    auto made = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(base / "host.bin"));
    if (!made) throw std::runtime_error("pin");
    pin = *made;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GitStatusDirect(benchmark::State& state) {
  Fixture& f = fixture();
  process::RunOptions options;
  options.argv = {"/usr/bin/git", "status", "--porcelain=v1", "-z", "--untracked-files=all"};
  options.cwd = f.repo;
  options.env = {{"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  options.stdout_capture.head = 1 << 20;
  for (auto _ : state) {
    auto run = process::run(options);
    if (!run || run->exit_code != 0) state.SkipWithError("git status failed");
    benchmark::DoNotOptimize(run->out.total_bytes);
  }
}
BENCHMARK(BM_GitStatusDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitStatusTool(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto result = git_tools::git_status_tool(f.pin, {f.repo.string()});
    if (!result || (*result)["entries"].size() != 100) state.SkipWithError("git.status failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_GitStatusTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
