// Vault saves and retrievals per second beside the AES-256-GCM cost of the same payload in the same
// run. A save or get also verifies the host pin (here over a small copy of /bin/true, so the
// re-hash of a large binary does not hide the store's own cost), opens its own connection, writes
// the row or stamps it, and appends one audit line that is flushed before it returns.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bridge/vault.h"
#include "bridge/vault/key_cache.h"

namespace {

namespace stdfs = std::filesystem;
using orrivel::SecretBytes;
namespace vault = orrivel::vault;

const std::string kPassword(24, 'p');

struct BenchHome {
  stdfs::path dir;
  orrivel::local_tool_host::HostPin pin;
  BenchHome() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    setenv("HOME", dir.c_str(), 1);
    stdfs::copy_file("/bin/true", dir / "host");
    pin = *orrivel::local_tool_host::pin_host_read_only(orrivel::local_tool_host::path_attestor(dir / "host"));
    SecretBytes key(vault::kKeyBytes);
    vault::vault_key_cache().put(std::span<const std::uint8_t, vault::kKeyBytes>(key.data(), vault::kKeyBytes),
                                 std::chrono::steady_clock::now());
  }
  ~BenchHome() {
    vault::vault_key_cache().clear();
    stdfs::remove_all(dir);
  }
};

void BM_AesGcmSealOpen(benchmark::State& state) {
  const SecretBytes key(vault::kKeyBytes);
  const std::optional<SecretBytes> text = SecretBytes(kPassword);
  for (auto _ : state) {
    auto sealed = vault::seal_vault_envelope(text, key);
    auto opened = vault::open_vault_envelope(*sealed, key);
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AesGcmSealOpen)->Unit(benchmark::kMicrosecond);

void BM_VaultSave(benchmark::State& state) {
  BenchHome home;
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = vault::vault_save_tool(home.pin, {{"name", "entry-" + std::to_string(n++)}, {"password", kPassword}});
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VaultSave)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_VaultGet(benchmark::State& state) {
  BenchHome home;
  (void)vault::vault_save_tool(home.pin, {{"name", "entry"}, {"password", kPassword}});
  const auto id = vault::vault_entry_identity("entry");
  if (!id) {
    state.SkipWithError(id.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = vault::vault_get_tool(home.pin, *id);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VaultGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
