// Appends per second of the audit writer (each append is flushed to disk before it returns).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bridge/audit.h"

namespace {

void BM_AuditLogAppend(benchmark::State& state) {
  // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "orrivel-bench-XXXXXX").string();
  const std::filesystem::path home = mkdtemp(tmpl.data());
  setenv("HOME", home.c_str(), 1);
  // Built once, outside the loop, so that constructing the event is not timed.
  orrivel::AuditEvent event{.kind = "bench.append",
                            .severity = "info",
                            .summary = "Benchmark line",
                            .surface = "bench",
                            .details = {{"tool", "files.read"}, {"sequence", 7}}};
  for (auto _ : state) {
    auto ok = orrivel::audit_log_append(event);
    if (!ok) state.SkipWithError(ok.error().message.c_str());
  }
  // One append per iteration, so the reported items per second are appends per second.
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(home);
}
// Wall-clock time, because waiting for the disk uses little CPU time and a CPU-based rate would
// come out too high.
BENCHMARK(BM_AuditLogAppend)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
