// A governed 1 MiB write with its rollback contract (mint, arm, pre-state proof, journal,
// publish, verify, commit) beside a plain durable write of the same bytes, with the number of
// fsync calls each makes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/syscall.h>

#include <benchmark/benchmark.h>

#include "bridge/files/rollback.h"
#include "bridge/fsutil.h"

namespace {
// Shared by the replacement fsync below, which adds to it, and by both benchmarks, which zero it
// just before their timed loop and divide it by the iteration count after.
std::atomic<long> g_fsyncs{0};
}

// Every flush in this program passes here, so each benchmark can report how many it made.
extern "C" int fsync(int fd) {
  g_fsyncs.fetch_add(1, std::memory_order_relaxed);
  // Goes straight to the kernel, since calling fsync by name here would recurse; a failure still
  // returns -1 with errno set, as callers expect.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;
using namespace std::chrono_literals;

constexpr std::size_t kBytes = 1048576;

// Points HOME at a fresh scratch directory when first built, and removes that directory when the
// static instance is destroyed at exit.
struct Home {
  stdfs::path home;
  Home() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-rollback-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::unsetenv("CFFIXED_USER_HOME");
  }
  ~Home() {
    // With an error code, a failed removal is ignored and cannot throw out of the destructor.
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
};

Home& home() {
  static Home h;
  return h;
}

std::string content(char fill) { return std::string(kBytes, fill); }

void BM_PlainDurableWrite(benchmark::State& state) {
  // Calling home() also switches HOME, so it has to come before any measured write.
  const stdfs::path target = home().home / "plain.bin";
  const std::string a = content('a'), b = content('b');
  bool flip = false;
  g_fsyncs = 0;
  for (auto _ : state) {
    // The two fills alternate, b first, so each successful write replaces the bytes of the one
    // before.
    auto done = fs::write_durable(target, flip ? a : b);
    if (!done) state.SkipWithError(done.error().message.c_str());
    flip = !flip;
  }
  state.counters["fsyncs_per_write"] = static_cast<double>(g_fsyncs.load()) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_GovernedWrite(benchmark::State& state) {
  const files::RollbackScope scope{"tenant-bench", "device-bench", "turn-bench"};
  // The target is seeded with a before the counter is zeroed, so the first governed write, of b,
  // already replaces an existing, different file and the seeding's flushes stay out of the figure.
  const stdfs::path target = home().home / "governed.bin";
  const std::string a = content('a'), b = content('b');
  (void)fs::write_durable(target, a);
  bool flip = false;
  g_fsyncs = 0;
  for (auto _ : state) {
    // Each write gets its own contract inside the timed loop, so the time and flushes of creating
    // it count towards the result.
    auto contract = files::create_rollback_contract(scope, files::RollbackOperation::write, {target.string()}, 60s);
    if (!contract) {
      state.SkipWithError(contract.error().message.c_str());
      break;
    }
    auto done = files::write_file_governed(*contract, scope, target.string(), flip ? a : b,
                                           files::RollbackOperation::write);
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
    flip = !flip;
  }
  state.counters["fsyncs_per_write"] = static_cast<double>(g_fsyncs.load()) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_PlainDurableWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GovernedWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
