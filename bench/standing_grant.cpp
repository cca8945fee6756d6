// read_verified_standing_grant end to end, as the tool dispatcher runs it before every governed
// call: two strict identity reads, the rotation guards, the grant file, and one keyring lookup
// of the high-water through `secret-tool`.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   bash scripts/bench.sh standing_grant
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/keyring.h"
#include "bridge/operator_authorization/consent.h"
#include "bridge/operator_authorization/high_water.h"
#include "bridge/operator_authorization/standing_grant.h"

namespace {

using namespace orrivel;

using bench_support::env;
using bench_support::throwaway_keyring;

class ScratchHome {
 public:
  ScratchHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orrivel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
    saved_ = env("HOME");
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~ScratchHome() {
    ::setenv("HOME", saved_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::filesystem::path path_;
  std::string saved_;
};

void run(benchmark::State& state, int revocations) {
  if (!throwaway_keyring()) {
    state.SkipWithError(bench_support::kNeedsThrowawayKeyring);
    return;
  }
  ScratchHome home;
  const TenantCredential credential{"bench-tenant-" + uuid_v4_simple().substr(0, 8), "unused"};
  std::uint64_t t = now_ms() - 1000;
  auto on = set_full_control(credential, true, t);
  for (int i = 0; on && i < revocations; ++i) {
    if (!set_full_control(credential, false, ++t)) break;
    on = set_full_control(credential, true, ++t);
  }
  if (!on) {
    state.SkipWithError(("could not mint the grant: " + on.error().message).c_str());
    return;
  }
  const std::string device = on->grant->deviceId;
  for (auto _ : state) {
    auto verified = read_verified_standing_grant(credential.tenant_id, now_ms());
    if (!verified) {
      state.SkipWithError(verified.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(verified->record.generation);
  }
  (void)keyring_delete(grant_high_water_service(credential.tenant_id, device), kGrantHighWaterAccount);
}

// A first grant: the keyring answers that no high-water exists.
void BM_ReadVerifiedStandingGrant_NoHighWater(benchmark::State& state) { run(state, 0); }
// A re-enabled grant: the keyring returns a signed high-water that is verified too.
void BM_ReadVerifiedStandingGrant_WithHighWater(benchmark::State& state) { run(state, 1); }

BENCHMARK(BM_ReadVerifiedStandingGrant_NoHighWater)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_ReadVerifiedStandingGrant_WithHighWater)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
