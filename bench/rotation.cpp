// The device identity rotation end to end on a temporary HOME, as the rotation tool runs it after
// the owner's approval: the ten phases with their durable journal writes, the standing grant's
// revocation (high-water raised in the keyring, read back), the registration credential's
// deletion, two librarian purges and the latch clearing, the staged and activated identity.
// Reports the time of each phase and the share spent in `secret-tool` children, which a wrapper
// on PATH times (its own shell start-up is counted in that share). The baseline, measured in the
// same run, is one durable journal write: the unit every phase pays at least once.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   bash scripts/bench.sh rotation
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/input_halt.h"
#include "bridge/keyring.h"
#include "bridge/librarian.h"
#include "bridge/operator_authorization/consent.h"
#include "bridge/operator_authorization/high_water.h"
#include "bridge/operator_authorization/rotation_records.h"
#include "bridge/secure_random.h"
#include "bridge/security_rotation.h"

namespace {

using namespace orrivel;
namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_support::env;
using bench_support::throwaway_keyring;

class ScopedVar {
 public:
  ScopedVar(const char* name, const std::string& value) : name_(name), saved_(env(name)) { ::setenv(name, value.c_str(), 1); }
  ~ScopedVar() { ::setenv(name_, saved_.c_str(), 1); }

 private:
  const char* name_;
  std::string saved_;
};

fsys::path scratch_dir() {
  std::string tmpl = (fsys::temp_directory_path() / "orrivel-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? fsys::path(tmpl) : fsys::path();
}

// A `secret-tool` ahead of the real one on PATH that logs each run's start and end (ns).
fsys::path install_keyring_timer(const fsys::path& dir, const fsys::path& log) {
  std::string real;
  std::istringstream path(env("PATH"));
  for (std::string entry; std::getline(path, entry, ':');)
    if (::access((fsys::path(entry) / "secret-tool").c_str(), X_OK) == 0) {
      real = (fsys::path(entry) / "secret-tool").string();
      break;
    }
  fsys::create_directories(dir);
  const fsys::path wrapper = dir / "secret-tool";
  std::ofstream(wrapper) << "#!/bin/sh\ns=$(date +%s%N)\n'" << real << "' \"$@\"\nrc=$?\necho \"$s $(date +%s%N)\" >> '"
                         << log.string() << "'\nexit $rc\n";
  fsys::permissions(wrapper, fsys::perms::owner_all);
  return dir;
}

double keyring_ms(const fsys::path& log) {
  std::ifstream in(log);
  double total = 0;
  for (long long s = 0, e = 0; in >> s >> e;) total += static_cast<double>(e - s) / 1e6;
  return total;
}

std::array<Clock::time_point, 10> g_reached;
void record_phase(RotationPhase phase) { g_reached[static_cast<std::size_t>(phase)] = Clock::now(); }

// One installation with full control on and the identity file found in the index.
bool prepare(const std::string& tenant, std::string& device) {
  auto on = set_full_control(TenantCredential{tenant, "unused"}, true, now_ms() - 1000);
  if (!on || !on->grant) return false;
  device = on->grant->deviceId;
  if (!keyring_store("ai.orrivel.studio.bearer", tenant, "registration-secret")) return false;
  auto db = librarian::open_librarian_db(*librarian::librarian_db_path());
  if (!db || !librarian::init_librarian_schema(*db)) return false;
  const std::string path = (fsys::path(env("HOME")) / ".orrivel-studio" / "device-identity.json").string();
  if (!db->execute("INSERT INTO files(id, path, display_name, size_bytes, mtime_unix, indexed_at) "
                   "VALUES (1, ?1, 'device-identity.json', 1, 1, 1)",
                   {path}))
    return false;
  (void)db->execute("INSERT INTO files_fts(rowid, content, display_name) VALUES (1, 'x', 'device-identity.json')");
  return librarian::purge_protected_index_rows(*db).error().kind == "security_rotation_required";
}

void BM_DeviceRotationTenPhases(benchmark::State& state) {
  if (!throwaway_keyring()) {
    state.SkipWithError(bench_support::kNeedsThrowawayKeyring);
    return;
  }
  const fsys::path scratch = scratch_dir();
  const fsys::path log = scratch / "keyring.log";
  ScopedVar path("PATH", install_keyring_timer(scratch / "bin", log).string() + ":" + env("PATH"));
  security_rotation::set_rotation_fault_hook(record_phase);
  std::array<double, 10> phase_ms{};
  double keyring_total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fsys::path home = scratch / ("home-" + std::to_string(runs));
    fsys::create_directories(home);
    ScopedVar home_var("HOME", home.string());
    const std::string tenant = "bench-tenant-" + uuid_v4_simple().substr(0, 8);
    std::string device;
    if (!prepare(tenant, device)) {
      state.SkipWithError("could not prepare the installation");
      break;
    }
    auto latch = librarian::librarian_rotation_latch();
    security_rotation::DeviceRotationPreflight pf;
    pf.transactionId = uuid_v4();
    pf.tenantId = tenant;
    pf.principalId = "bench-principal";
    pf.oldDeviceId = device;
    pf.oldDeviceSha256 = sha256_hex(device);
    pf.latchRecordedAt = latch && *latch ? **latch : 0;
    pf.latchProofSha256 = security_rotation::rotation_latch_proof(pf.latchRecordedAt, device);
    pf.argsSha256 = sha256_hex("{}");
    pf.expiresAtMs = now_ms() + 600'000;
    fsys::remove(log);
    state.ResumeTiming();

    const auto started = Clock::now();
    auto outcome = security_rotation::rotate_device_identity_tool(pf);

    state.PauseTiming();
    if (!outcome) {
      state.SkipWithError((outcome.error().kind + ": " + outcome.error().message).c_str());
      break;
    }
    auto since = started;
    for (std::size_t p = 0; p < phase_ms.size(); ++p) {
      phase_ms[p] += std::chrono::duration<double, std::milli>(g_reached[p] - since).count();
      since = g_reached[p];
    }
    keyring_total += keyring_ms(log);
    (void)keyring_delete(grant_high_water_service(tenant, device), kGrantHighWaterAccount);
    release_halt();
    ++runs;
    state.ResumeTiming();
  }
  security_rotation::set_rotation_fault_hook(nullptr);
  if (runs > 0) {
    double total = 0;
    for (std::size_t p = 0; p < phase_ms.size(); ++p) {
      state.counters["ms_" + std::to_string(p) + "_" + std::string(rotation_phase_name(static_cast<RotationPhase>(p)))] =
          phase_ms[p] / static_cast<double>(runs);
      total += phase_ms[p];
    }
    state.counters["ms_keyring_children"] = keyring_total / static_cast<double>(runs);
    state.counters["keyring_share_pct"] = 100.0 * keyring_total / total;
  }
  std::error_code ec;
  fsys::remove_all(scratch, ec);
}

// Baseline: one durable journal write (temporary file, flush, rename, directory flush) with its MAC.
void BM_JournalWriteBaseline(benchmark::State& state) {
  const fsys::path home = scratch_dir();
  ScopedVar home_var("HOME", home.string());
  RotationJournal journal;
  journal.transactionId = uuid_v4();
  journal.tenantId = "bench-tenant";
  journal.principalId = "bench-principal";
  journal.oldDeviceId = std::string(64, 'a');
  journal.oldDeviceSha256 = sha256_hex(journal.oldDeviceId);
  journal.latchProofSha256 = journal.argsSha256 = std::string(64, 'c');
  for (auto _ : state) {
    journal.updatedAtMs = now_ms();
    if (!write_rotation_journal(journal)) {
      state.SkipWithError("journal write failed");
      break;
    }
  }
  std::error_code ec;
  fsys::remove_all(home, ec);
}

BENCHMARK(BM_JournalWriteBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceRotationTenPhases)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
