// 1,000 updates from a stranger's chat through the update handler of a paired bot, beside a loop
// of what such a drop cannot avoid: the configuration's load and the same audit append. Both run
// in every iteration, one after the other, so that a busy disk meets both alike; the ratio is what
// the handler's checks and its standard-error line add.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bridge/audit.h"
#include "bridge/telegram_remote.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;
using BenchClock = std::chrono::steady_clock;

constexpr int kUpdates = 1000;

struct BenchHome {
  stdfs::path home;
  BenchHome() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-tg-updates-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
  }
  ~BenchHome() {
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
};

// The drop lines go nowhere while the loops run.
struct QuietStderr {
  int saved = ::dup(2);
  QuietStderr() {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved, 2);
    ::close(saved);
  }
};

double seconds(BenchClock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_TelegramStrangerUpdates(benchmark::State& state) {
  BenchHome home;
  telegram_remote::TelegramConfig config;
  config.botUsername = "orrivel_bench_bot";
  config.botId = 123456789;
  config.enabled = true;
  config.ownerChatId = 42;
  config.ownerUserId = 7;
  config.bindingGeneration = std::string(32, 'a');
  if (!telegram_remote::save_telegram_config(config)) {
    state.SkipWithError("seed save failed");
    return;
  }
  telegram_remote::TgUpdate update;
  update.update_id = 1;
  update.message.emplace();
  update.message->chat.id = 99;
  update.message->chat.type = "private";
  update.message->from = telegram_remote::TgUser{.id = 5, .username = {}, .first_name = {}};
  update.message->text = "hello, who are you?";
  const std::string token = "424242:" + std::string(35, 'B');

  double handler_total = 0, baseline_total = 0;
  for (auto _ : state) {
    QuietStderr quiet;
    const auto started = BenchClock::now();
    for (int i = 0; i < kUpdates; ++i) {
      if (!telegram_remote::handle_telegram_update(token, update)) state.SkipWithError("handler failed");
    }
    const auto handled = BenchClock::now();
    for (int i = 0; i < kUpdates; ++i) {
      auto loaded = telegram_remote::load_config();
      benchmark::DoNotOptimize(loaded);
      AuditEvent event;
      event.kind = "telegram.dropped_non_owner_chat";
      event.severity = "warning";
      event.summary = "Dropped Telegram message from non-owner chat";
      event.surface = "telegram";
      event.details = {{"chat_id", 99}, {"owner_chat_id", 42}, {"from_user_id", 5}};
      (void)audit_log_append(std::move(event));
    }
    const auto ended = BenchClock::now();
    handler_total += seconds(handled - started);
    baseline_total += seconds(ended - handled);
    // The log would otherwise grow across iterations and slow the later ones.
    std::error_code ec;
    stdfs::remove(home.home / ".orrivel-studio" / "audit.log.jsonl", ec);
  }
  state.counters["handler_ms_per_1000"] = 1000 * handler_total / static_cast<double>(state.iterations());
  state.counters["baseline_ms_per_1000"] = 1000 * baseline_total / static_cast<double>(state.iterations());
  state.counters["ratio_to_baseline"] = baseline_total > 0 ? handler_total / baseline_total : 0;
}
BENCHMARK(BM_TelegramStrangerUpdates)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
