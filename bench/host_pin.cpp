// verify_host_pin (a full attestation: stamps, three path checks and a SHA-256 of every byte) on
// the application's own executable, beside `sha256sum` of the same file in the same run.
//
//   build/bench/bench_host_pin            (attests build/orrivel-studio next to this directory)
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bridge/local_tool_host.h"
#include "bridge/process.h"

namespace {

std::filesystem::path app_executable() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "orrivel-studio";
}

void BM_VerifyHostPin(benchmark::State& state) {
  const auto exe = app_executable();
  auto pin = orrivel::local_tool_host::pin_host_read_only(orrivel::local_tool_host::path_attestor(exe));
  if (!pin) {
    state.SkipWithError((exe.string() + ": " + pin.error().message).c_str());
    return;
  }
  for (auto _ : state) {
    auto ok = orrivel::local_tool_host::verify_host_pin(*pin);
    if (!ok) state.SkipWithError(ok.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pin->identity.file_size));
  state.counters["file_mb"] = static_cast<double>(pin->identity.file_size) / 1e6;
}
BENCHMARK(BM_VerifyHostPin)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the system's own tool hashing the same file, process start included.
void BM_Sha256sumBaseline(benchmark::State& state) {
  const auto exe = app_executable();
  orrivel::process::RunOptions options;
  options.argv = {"sha256sum", exe.string()};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  options.timeout = std::chrono::seconds(30);
  for (auto _ : state) {
    auto outcome = orrivel::process::run(options);
    if (!outcome || outcome->exit_code != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(exe)));
}
BENCHMARK(BM_Sha256sumBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
