// One poll of the Telegram poller over a batch of 100 updates from a stranger's chat to a paired
// bot (the getUpdates long poll against a loopback HTTPS stand-in, the token from the secret-tool
// stand-in, and per update the handler's drop and the offset's reload and save) beside the
// handler alone on the same 100 updates. Both run in every iteration, one after the other, so a
// busy disk meets both alike; the ratio is what the request and the offset saves add.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/telegram_remote.h"
#include "support/fake_secret_tool.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
namespace ot = orrivel::testing;
using namespace orrivel;
using BenchClock = std::chrono::steady_clock;

constexpr int kUpdates = 100;
const std::string kToken = "424242:" + std::string(35, 'B');
const std::string kBot = "orrivel_bench_bot";

std::string stranger_batch() {
  nlohmann::json result = nlohmann::json::array();
  for (int i = 1; i <= kUpdates; ++i)
    result.push_back({{"update_id", i},
                      {"message", {{"message_id", i},
                                   {"from", {{"id", 5}}},
                                   {"chat", {{"id", 99}, {"type", "private"}}},
                                   {"text", "hello, who are you? " + std::to_string(i)}}}});
  return nlohmann::json{{"ok", true}, {"result", result}}.dump();
}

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

struct PollBench {
  PollBench() {
    ot::ServerOptions options;
    options.tls = &ca;
    options.names = {"api.telegram.test"};
    options.handler = [batch = stranger_batch()](const ot::HttpRequest&) {
      return ot::HttpResponse{.headers = {{"Content-Type", "application/json"}}, .body = batch};
    };
    server = std::make_unique<ot::LoopbackServer>(std::move(options));
    TestNetwork net;
    net.hosts["api.telegram.test"] = {{*IpAddress::parse("192.0.2.44")}};
    net.ca_pem = ca.cert_pem();
    set_test_network(std::move(net));
    api_url = std::make_unique<ot::ScopedEnv>("ORRIVEL_TELEGRAM_API_URL",
                                              "https://api.telegram.test:" + std::to_string(server->port()));
    keyring.set_entry(telegram_remote::telegram_token_service(kBot), kBot, kToken);
    release_halt();
  }
  ~PollBench() { set_test_network(std::nullopt); }

  // Paired, with no update handled yet.
  static void seed() {
    telegram_remote::TelegramConfig config;
    config.botUsername = kBot;
    config.botId = 424242;
    config.enabled = true;
    config.ownerChatId = 42;
    config.ownerUserId = 7;
    config.bindingGeneration = std::string(32, 'a');
    if (!telegram_remote::save_telegram_config(config)) std::abort();
  }

  ot::TempHome home;
  ot::FakeSecretTool keyring;
  ot::TestCa ca;
  std::unique_ptr<ot::LoopbackServer> server;
  std::unique_ptr<ot::ScopedEnv> api_url;
};

double seconds(BenchClock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_TelegramPollOf100StrangerUpdates(benchmark::State& state) {
  PollBench bench;
  std::vector<telegram_remote::TgUpdate> updates;
  if (auto parsed = telegram_remote::parse_tg_get_updates(stranger_batch()); parsed && parsed->result)
    updates = *parsed->result;
  if (updates.size() != kUpdates) {
    state.SkipWithError("batch did not parse");
    return;
  }
  double poll_total = 0, handler_total = 0;
  for (auto _ : state) {
    PollBench::seed();
    QuietStderr quiet;
    const auto started = BenchClock::now();
    const poll_pacing::PollRun run = telegram_remote::telegram_poller(poll_pacing::recorded(1));
    const auto polled = BenchClock::now();
    for (const telegram_remote::TgUpdate& update : updates)
      if (!telegram_remote::handle_telegram_update(kToken, update)) state.SkipWithError("handler failed");
    const auto ended = BenchClock::now();
    if (run.cycles != 1 || !run.pauses.empty()) state.SkipWithError("the poll did not succeed");
    poll_total += seconds(polled - started);
    handler_total += seconds(ended - polled);
    // The log would otherwise grow across iterations and slow the later ones.
    std::error_code ec;
    stdfs::remove(bench.home.state_dir() / "audit.log.jsonl", ec);
  }
  auto config = telegram_remote::load_config();
  if (!config || config->lastUpdateId != kUpdates) state.SkipWithError("the offset was not recorded");
  const auto n = static_cast<double>(state.iterations());
  state.counters["poll_ms"] = 1000 * poll_total / n;
  state.counters["handler_ms"] = 1000 * handler_total / n;
  state.counters["ratio_to_handler"] = handler_total > 0 ? poll_total / handler_total : 0;
}
BENCHMARK(BM_TelegramPollOf100StrangerUpdates)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
