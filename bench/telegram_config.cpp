// The Telegram configuration's round trip (load, change one field, save) with 0 and 50 pairing
// attempts, beside the bare durable write of the same bytes: the reader and writer cost over
// the write they always end in, and how that grows with the attempts list.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bridge/fsutil.h"
#include "bridge/telegram_remote.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;

struct BenchHome {
  stdfs::path home;
  BenchHome() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-telegram-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  ~BenchHome() {
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
};

BenchHome& bench_home() {
  static BenchHome home;
  return home;
}

// The baseline's mean seconds per write, by attempts count; the baselines run first.
std::map<std::int64_t, double>& bare_means() {
  static std::map<std::int64_t, double> means;
  return means;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

telegram_remote::TelegramConfig seeded_config(int attempts) {
  telegram_remote::TelegramConfig config;
  config.botUsername = "orrivel_bench_bot";
  config.botId = 123456789;
  config.enabled = true;
  config.pairingCode = "042317";
  config.pairingCodeIssuedAt = 1'797'000'000;
  for (int i = 0; i < attempts; ++i)
    config.pairingAttempts.push_back({std::to_string(900'000'000 + i), static_cast<std::uint32_t>(1 + i % 4)});
  config.pairingFailedAttempts = static_cast<std::uint32_t>(attempts);
  return config;
}

void BM_TelegramConfigRoundTrip(benchmark::State& state) {
  bench_home();
  telegram_remote::TelegramConfig config = seeded_config(static_cast<int>(state.range(0)));
  if (!telegram_remote::save_telegram_config(config)) {
    state.SkipWithError("seed save failed");
    return;
  }
  std::int64_t update = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto loaded = telegram_remote::load_config();
    if (!loaded) {
      state.SkipWithError("load failed");
      return;
    }
    loaded->lastUpdateId = ++update;
    if (!telegram_remote::save_telegram_config(*loaded)) {
      state.SkipWithError("save failed");
      return;
    }
  }
  const double mean = seconds_since(t0) / static_cast<double>(state.iterations());
  const double bare = bare_means()[state.range(0)];
  if (bare > 0) state.counters["ratio_to_bare_write"] = mean / bare;
  // Growth: the round trip with 50 attempts against the one with none.
  static double empty_mean = 0;
  if (state.range(0) == 0) empty_mean = mean;
  else if (empty_mean > 0) state.counters["ratio_to_no_attempts"] = mean / empty_mean;
}

// The baseline: one durable owner-only write of the bytes the round trip saves.
void BM_TelegramConfigBareWrite(benchmark::State& state) {
  bench_home();
  telegram_remote::TelegramConfig config = seeded_config(static_cast<int>(state.range(0)));
  config.lastUpdateId = 1;
  const std::string bytes = telegram_remote::serialize_telegram_config(config);
  const stdfs::path dir = bench_home().home / "bare";
  stdfs::create_directories(dir);
  fs::DurableWrite options;
  options.temp_path = dir / "config.tmp";
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!fs::write_durable(dir / "config.json", bytes, options)) {
      state.SkipWithError("write failed");
      return;
    }
  }
  bare_means()[state.range(0)] = seconds_since(t0) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

BENCHMARK(BM_TelegramConfigBareWrite)->Arg(0)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TelegramConfigRoundTrip)->Arg(0)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
