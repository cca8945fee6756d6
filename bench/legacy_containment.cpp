// The start-up containment on an installation that is already contained (what every start but the
// first one meets): the cull, the reader step for a connected bot and the service-env pass, then
// the adoption, which ends at once for a connected bot. Beside it, in every iteration, the floor
// of that work: reading and parsing the two configuration files and listing service-env. The
// ratio is what the containment adds to the reads it cannot avoid; the growth is the run with
// 100 and 1,000 service files against the one with 10.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"
#include "bridge/legacy_context_plugin.h"
#include "bridge/legacy_gateway.h"
#include "bridge/telegram_remote.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;
using BenchClock = std::chrono::steady_clock;

double seconds(BenchClock::duration d) { return std::chrono::duration<double>(d).count(); }

// A contained installation: both files without plug-in traces and with the reader already off,
// a connected bot, and `services` owner-only service files.
struct ContainedHome {
  stdfs::path home;
  explicit ContainedHome(int services) {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-containment-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    const nlohmann::json config = {
        {"agents", {{"defaults", {{"workspace", (home / "workspace").string()}}}}},
        {"channels",
         {{"telegram",
           {{"enabled", true}, {"accounts", {{"a", {{"name", "bench_bot"}, {"enabled", false}}}, {"b", {{"name", "other"}, {"enabled", true}}}}}}}}},
        {"plugins", {{"load", {{"paths", {"/opt/plugins/memory"}}}}, {"entries", {{"memory", {{"enabled", true}}}}}}},
        {"env", {{"PATH", "/usr/bin"}}}};
    for (const stdfs::path& file : legacy_context_plugin::runtime_config_files(home)) {
      stdfs::create_directories(file.parent_path());
      std::ofstream(file) << json::dump_pretty(config);
    }
    const stdfs::path env_dir = legacy_gateway::service_env_dir(home);
    stdfs::create_directories(env_dir);
    for (int i = 0; i < services; ++i) {
      const stdfs::path file = env_dir / ("service-" + std::to_string(i) + ".env");
      std::ofstream(file) << "TOKEN=x\n";
      ::chmod(file.c_str(), 0600);
    }
    telegram_remote::TelegramConfig bot;
    bot.botUsername = "bench_bot";
    bot.enabled = true;
    (void)telegram_remote::save_telegram_config(bot);
  }
  ~ContainedHome() {
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
};

// The floor: what any containment must read.
bool read_floor(const stdfs::path& home) {
  for (const stdfs::path& file : legacy_context_plugin::runtime_config_files(home))
    if (!legacy_context_plugin::read_runtime_config_json(file)) return false;
  std::size_t entries = 0;
  for (const auto& entry : stdfs::directory_iterator(legacy_gateway::service_env_dir(home))) {
    struct stat st {};
    entries += ::stat(entry.path().c_str(), &st) == 0;
  }
  benchmark::DoNotOptimize(entries);
  return true;
}

double g_ten_services = 0;

void BM_ContainedStart(benchmark::State& state) {
  ContainedHome fixture(static_cast<int>(state.range(0)));
  double start_total = 0;
  double floor_total = 0;
  for (auto _ : state) {
    const auto t0 = BenchClock::now();
    legacy_gateway::contain_legacy_gateway(fixture.home);
    const auto outcome = telegram_remote::adopt_legacy_telegram_bot();
    const auto t1 = BenchClock::now();
    if (outcome.kind != telegram_remote::LegacyAdoptionOutcome::Kind::AlreadyConfigured || !read_floor(fixture.home)) {
      state.SkipWithError("the fixture is not a contained installation");
      return;
    }
    const auto t2 = BenchClock::now();
    start_total += seconds(t1 - t0);
    floor_total += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_us"] = floor_total / n * 1e6;
  if (floor_total > 0) state.counters["ratio_to_reads"] = start_total / floor_total;
  if (state.range(0) == 10) g_ten_services = start_total / n;
  else if (g_ten_services > 0) state.counters["ratio_to_10_services"] = start_total / n / g_ten_services;
}

BENCHMARK(BM_ContainedStart)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
