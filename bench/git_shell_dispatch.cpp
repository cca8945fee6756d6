// git.status and shell.run as the agent calls them, through the whole dispatcher with the
// application's routing (admission, ledger records, the executor, the output stage), each beside
// the same work done directly: `git status --porcelain=v1 -z --untracked-files=all` on a
// repository of 10,000 files, and `bash -c true`. Compare the git pair as a ratio and the shell
// pair as a difference in milliseconds. Iterations stay under each tool's rolling rate limit.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   bash scripts/bench.sh git_shell_dispatch
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include "bench_support.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/local_tool_host.h"
#include "bridge/process.h"
#include "producer_home.h"
#include "support/dispatch_producer.h"

namespace {

namespace fs = std::filesystem;
using namespace orrivel;

constexpr int kFiles = 10000;

using bench_support::env;

// A scratch HOME with the producer's identity and grant, and the repository inside it.
struct Bench : bench_support::ProducerHome {
  Bench() : ProducerHome("orrivel-bench-dispatch") {
    if (!producer) return;
    repo = home / "repo";
    bench_support::make_listing_repo(repo, kFiles);
  }
  // One call through the dispatcher; nullptr routing is the application's own.
  bool dispatch(std::string_view tool, nlohmann::json args) {
    auto call = producer->prepare(tool, std::move(args));
    return call && run(*call);
  }
  bool run(testing::PreparedCall& call) {
    call.ctx.routing = nullptr;
    auto outcome = local_tool_broker::dispatch_local_tool(call.ctx, call.envelope, call.now_ms);
    if (auto* e = std::get_if<ErrorRecord>(&outcome)) std::fprintf(stderr, "[bench] %s: %s\n", e->kind.c_str(), e->message.c_str());
    return std::holds_alternative<local_tool_broker::CompletedToolCall>(outcome);
  }
  // Making the envelope stands for the producer's work and is not timed.
  bool timed_dispatch(benchmark::State& state, std::string_view tool, const nlohmann::json& args) {
    state.PauseTiming();
    auto call = producer->prepare(tool, args);
    state.ResumeTiming();
    return call && run(*call);
  }
  fs::path repo;
};

Bench& bench() {
  static Bench b;
  return b;
}

bool ready(benchmark::State& state) {
  if (!bench().producer) state.SkipWithError(bench().problem.c_str());
  return bench().producer != nullptr;
}

void BM_GitStatusDirect(benchmark::State& state) {
  if (!ready(state)) return;
  process::RunOptions options;
  options.argv = {"/usr/bin/git", "status", "--porcelain=v1", "-z", "--untracked-files=all"};
  options.cwd = bench().repo;
  options.env = {{"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  options.stdout_capture.head = 1 << 20;
  for (auto _ : state) {
    auto run = process::run(options);
    if (!run || run->exit_code != 0) state.SkipWithError("git status failed");
    benchmark::DoNotOptimize(run);
  }
}

void BM_GitStatusDispatched(benchmark::State& state) {
  if (!ready(state)) return;
  const nlohmann::json args = {{"repoPath", bench().repo.string()}};
  for (auto _ : state) {
    if (bench().timed_dispatch(state, "git.status", args)) continue;
    state.SkipWithError("git.status failed");
    break;
  }
}

void BM_BashCTrue(benchmark::State& state) {
  if (!ready(state)) return;
  bench_support::time_bash_c_true(state);
}

void BM_ShellRunTrueDispatched(benchmark::State& state) {
  if (!ready(state)) return;
  const nlohmann::json args = {{"command", "true"}};
  // The one-time capture of the login-shell environment is not part of a run.
  if (!bench().dispatch("shell.run", args)) {
    state.SkipWithError("shell.run failed");
    return;
  }
  for (auto _ : state) {
    if (bench().timed_dispatch(state, "shell.run", args)) continue;
    state.SkipWithError("shell.run failed");
    break;
  }
}

// What each executor does first: the host pin verified again, which reads and hashes this very
// executable; it explains most of the difference between each pair.
void BM_HostPinVerify(benchmark::State& state) {
  if (!ready(state)) return;
  auto call = bench().producer->prepare("time.now", nlohmann::json::object());
  if (!call) {
    state.SkipWithError("prepare failed");
    return;
  }
  for (auto _ : state) {
    if (local_tool_host::verify_host_pin(call->ctx.hostPin)) continue;
    state.SkipWithError("the host pin did not verify");
    break;
  }
}

BENCHMARK(BM_HostPinVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_GitStatusDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_GitStatusDispatched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_BashCTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_ShellRunTrueDispatched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace
