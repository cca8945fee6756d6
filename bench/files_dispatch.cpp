// The file tools through the whole dispatcher with the application's routing, each beside the
// same executor called directly in the same run: files.list of 500 entries, a files.search
// twelve levels deep, and files.write of 4 KiB (calls per second) beside plain durable writes.
// The difference is the governed road: digests, checks, the standing grant with its keyring
// child, ledger admission and receipt, the output stage and, for the write, the reference
// binding. The host pin's verification, which hashes the whole executable, is measured apart.
// Iterations stay under each tool's rolling rate (files.list and files.write 90,
// files.search 45 admissions a minute). Each benchmark reports p50 and p95 in milliseconds.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   taskset -c 0,1 bash scripts/bench.sh files_dispatch
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bridge/files/tools.h"
#include "bridge/fsutil.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "support/dispatch_producer.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;
using namespace std::chrono_literals;

using bench_support::env;
using bench_support::throwaway_keyring;

// One scratch HOME with the trees and the producer for the whole run.
struct Fixture {
  Fixture() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-files-dispatch-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("CFFIXED_USER_HOME");
    bench_support::make_file_trees(home);
    if (!throwaway_keyring()) {
      problem = bench_support::kNeedsThrowawayKeyring;
      return;
    }
    auto opened = testing::DispatchProducer::open();
    if (opened) producer = std::make_unique<testing::DispatchProducer>(std::move(*opened));
    else problem = opened.error().kind + ": " + opened.error().message;
  }
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
  stdfs::path home;
  std::string problem;
  std::unique_ptr<testing::DispatchProducer> producer;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Times `step` once per iteration and reports p50, p95 and calls per second.
template <class Step>
void measure(benchmark::State& state, Step step) {
  if (!fixture().producer) {
    state.SkipWithError(fixture().problem.c_str());
    return;
  }
  std::vector<double> ms;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = step();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError("the measured call failed");
      break;
    }
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1e3);
    total += seconds;
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["calls_per_s"] = static_cast<double>(ms.size()) / total;
}

// One call through the dispatcher with the application's routing; true when it completed with
// the expected count (when one is given).
bool dispatched(std::string_view tool, nlohmann::json args, std::optional<int> count = std::nullopt) {
  auto call = fixture().producer->prepare(tool, std::move(args));
  if (!call) return false;
  auto outcome = testing::DispatchProducer::run(*call);
  const auto* done = std::get_if<local_tool_broker::CompletedToolCall>(&outcome);
  if (!done) {
    const auto* error = std::get_if<ErrorRecord>(&outcome);
    std::fprintf(stderr, "[bench] %s: %s\n", std::string(tool).c_str(), error ? error->kind.c_str() : "proposal");
    return false;
  }
  return !count || done->output["count"] == *count;
}

const local_tool_host::HostPin& pin() {
  static const auto call = fixture().producer->prepare("files.read", {{"path", "~/x"}});
  return call->ctx.hostPin;
}

// The host pin over this executable, verified by the dispatcher and again by each executor: it
// hashes the whole file every time, so it is measured apart.
void BM_HostPinVerify(benchmark::State& state) {
  measure(state, [] { return local_tool_host::verify_host_pin(pin()).has_value(); });
}

void BM_FilesList500Direct(benchmark::State& state) {
  measure(state, [] {
    auto r = files::files_list_tool(pin(), (fixture().home / "list").string(), 1);
    return r && (*r)["count"] == 500;
  });
}
void BM_FilesList500Dispatched(benchmark::State& state) {
  measure(state, [] { return dispatched("files.list", {{"path", "~/list"}}, 500); });
}

void BM_FilesSearch12LevelsDirect(benchmark::State& state) {
  measure(state, [] {
    files::FilesSearchRequest request;
    request.query = "needle";
    request.path = (fixture().home / "tree").string();
    auto r = files::files_search_tool(pin(), request);
    return r && (*r)["count"] == 1;
  });
}
void BM_FilesSearch12LevelsDispatched(benchmark::State& state) {
  measure(state, [] { return dispatched("files.search", {{"query", "needle"}, {"path", "~/tree"}}, 1); });
}

void BM_PlainDurableWrite4K(benchmark::State& state) {
  measure(state, [] { return fs::write_durable(fixture().home / "plain.txt", std::string(4096, 'p')).has_value(); });
}
void BM_FilesWrite4KDirect(benchmark::State& state) {
  const files::RollbackScope scope{"tenant-bench", "device-bench", "turn-bench"};
  measure(state, [&] {
    return files::files_write_tool(pin(), scope, 60s, (fixture().home / "direct.txt").string(), std::string(4096, 'g'))
        .has_value();
  });
}
void BM_FilesWrite4KDispatched(benchmark::State& state) {
  measure(state, [] { return dispatched("files.write", {{"path", "~/governed.txt"}, {"content", std::string(4096, 'g')}}); });
}

BENCHMARK(BM_HostPinVerify)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesList500Direct)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesList500Dispatched)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesSearch12LevelsDirect)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesSearch12LevelsDispatched)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDurableWrite4K)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesWrite4KDirect)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesWrite4KDispatched)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
