// The Telegram configuration's round trip (load, change one field, save) with 0 and 50 pairing
// attempts, beside one bare durable write of the same bytes. Both run in every iteration, one
// after the other, so that the flushes' drift on a busy disk meets both alike; the ratio is what
// the reader, the writer and the path checks add to the write they always end in, and the
// growth is the 50-attempt round trip against the one without.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bridge/fsutil.h"
#include "bridge/telegram_remote.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;
using BenchClock = std::chrono::steady_clock;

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

double seconds(BenchClock::duration d) { return std::chrono::duration<double>(d).count(); }

double g_no_attempts_round_trip = 0;

void BM_TelegramConfigRoundTrip(benchmark::State& state) {
  bench_home();
  telegram_remote::TelegramConfig config = seeded_config(static_cast<int>(state.range(0)));
  if (!telegram_remote::save_telegram_config(config)) {
    state.SkipWithError("seed save failed");
    return;
  }
  const std::string bytes = telegram_remote::serialize_telegram_config(config);
  const stdfs::path bare_dir = bench_home().home / "bare";
  stdfs::create_directories(bare_dir);
  fs::DurableWrite bare_options;
  bare_options.temp_path = bare_dir / "config.tmp";

  std::int64_t update = 0;
  double round_trip_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    const auto t0 = BenchClock::now();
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
    const auto t1 = BenchClock::now();
    if (!fs::write_durable(bare_dir / "config.json", bytes, bare_options)) {
      state.SkipWithError("bare write failed");
      return;
    }
    const auto t2 = BenchClock::now();
    round_trip_total += seconds(t1 - t0);
    bare_total += seconds(t2 - t1);
    state.SetIterationTime(seconds(t1 - t0));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_write_us"] = bare_total / n * 1e6;
  state.counters["bytes"] = static_cast<double>(bytes.size());
  if (bare_total > 0) state.counters["ratio_to_bare_write"] = round_trip_total / bare_total;
  if (state.range(0) == 0) g_no_attempts_round_trip = round_trip_total / n;
  else if (g_no_attempts_round_trip > 0) state.counters["ratio_to_no_attempts"] = round_trip_total / n / g_no_attempts_round_trip;
}

BENCHMARK(BM_TelegramConfigRoundTrip)->Arg(0)->Arg(50)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
