// Verifying a loopback registration that pins its listener, beside one bare run of the same
// `lsof` command that verification starts; and loading registries of 1, 10 and 100 entries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "bridge/mcp.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/process.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;

// One temporary HOME with a device identity and a socket of this process listening on loopback,
// for the whole program; removed at exit.
struct Fixture {
  stdfs::path home;
  int listener = -1;
  std::uint16_t port = 0;

  // HOME has to be replaced before the device identity is ensured, or the identity would belong to
  // the user's real home. Failures abort, as there is no benchmark state here to report them to.
  Fixture() {
    char tmpl[] = "/tmp/orrivel-bench-mcp-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    if (!ensure_device_identity()) std::abort();
    // Close-on-exec keeps child processes such as lsof from inheriting the listening socket and
    // holding it as well.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind picks a free one and getsockname below reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Nothing accepts connections here; the socket only has to be in the listening state for lsof
    // to find it.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) std::abort();
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Fixture() {
    ::close(listener);
    // The error_code overload keeps a failed removal from throwing out of a destructor at exit.
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Mean seconds per iteration of the baselines, set when they run (they are registered first).
double g_bare_lsof_seconds = 0;
// Set by the run with one entry. Zero means that run has not happened, for instance under a
// filter, and the ratio is then left out.
double g_one_entry_seconds = 0;

void BM_VerifyPinnedLoopbackRegistration(benchmark::State& state) {
  Fixture& f = fixture();
  auto target = mcp::check_loopback_mcp_url("http://127.0.0.1:" + std::to_string(f.port) + "/mcp");
  mcp::McpServer entry{.name = "bench", .transport = "loopback_http", .url = mcp::canonical_loopback_url(*target)};
  auto binding = mcp::create_loopback_binding(entry, *target, 1);
  // A binding can come back without the digest, so that is tested separately: such an entry would
  // not pin its listener.
  if (!binding || !binding->listenerExecutableSha256) {
    state.SkipWithError("no listener digest: lsof missing?");
    return;
  }
  // The binding is computed from the entry and then stored in it, so verification has something to
  // check against.
  entry.loopback = *binding;
  const double mean = bench_support::timed_loop(state, [&] {
    auto verified = mcp::verify_loopback_registration(entry);
    if (!verified) state.SkipWithError(verified.error().message.c_str());
    benchmark::DoNotOptimize(verified);
  });
  // With a bare run of 20 ms and a mean of 25 ms this gives 1.25: verification costs a quarter
  // more than lsof alone.
  if (g_bare_lsof_seconds > 0) state.counters["ratio_to_bare_lsof"] = mean / g_bare_lsof_seconds;
}

void BM_BareLsofRun(benchmark::State& state) {
  Fixture& f = fixture();
  static const stdfs::path kCandidates[] = {"/usr/sbin/lsof", "/usr/bin/lsof"};
  auto lsof = process::find_trusted_program(kCandidates, {.require_execute = true});
  if (!lsof) {
    state.SkipWithError("no lsof");
    return;
  }
  process::RunOptions options;
  // Only listeners on the fixture's port, with no host or port name lookups (-nP), printing
  // process ids in field form (-Fp).
  options.argv = {lsof->string(), "-iTCP:" + std::to_string(f.port), "-nP", "-sTCP:LISTEN", "-Fp"};
  options.timeout = std::chrono::seconds(10);
  // The library may call this function several times with growing iteration counts; the last
  // call's mean is the one that stays.
  g_bare_lsof_seconds = bench_support::timed_loop(state, [&] {
    auto run = process::run(options);
    benchmark::DoNotOptimize(run);
  });
}

void BM_LoadRegistry(benchmark::State& state) {
  Fixture& f = fixture();
  // Each size has its own file in the temporary home, written once before the timing starts.
  const stdfs::path path = f.home / ("registry-" + std::to_string(state.range(0)) + ".json");
  std::vector<mcp::McpServer> entries;
  for (int i = 0; i < state.range(0); ++i)
    entries.push_back({.name = "server-" + std::to_string(i), .transport = "http",
                       .url = "https://mcp" + std::to_string(i) + ".example.com/v1",
                       .auth = mcp::McpAuth{"bearer", "keychain:orrivel/mcp/server-" + std::to_string(i), std::nullopt},
                       .description = "a server of the benchmark",
                       .headers = mcp::McpHeaders{{"X-Team", "bench"}}});
  if (!mcp::write_mcp_registry(path, entries)) {
    state.SkipWithError("cannot write the registry");
    return;
  }
  const double mean = bench_support::timed_loop(state, [&] {
    auto loaded = mcp::load_mcp_registry(path);
    // The size is compared too, since a loader that dropped entries would otherwise just look
    // faster.
    if (!loaded || loaded->size() != entries.size()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  });
  if (state.range(0) == 1) g_one_entry_seconds = mean;
  else if (g_one_entry_seconds > 0) state.counters["ratio_to_one_entry"] = mean / g_one_entry_seconds;
}

BENCHMARK(BM_BareLsofRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPinnedLoopbackRegistration)->Unit(benchmark::kMillisecond);
// The run with 1 entry must come first, as the other two divide by it. If 1 entry takes 10 µs and
// 10 entries take 50 µs, the ratio is 5; a ratio near 10 would mean that almost all the cost is
// per entry.
BENCHMARK(BM_LoadRegistry)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
