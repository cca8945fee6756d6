// telegram.notify through the whole dispatcher (policy, ledger admission and receipt, host pin,
// configuration, keyring token, sender rule, one sendMessage under a lease) beside the same POST
// sent by the pinned client alone to the same loopback HTTPS stand-in (the baseline: report the
// ratio), and send_telegram_for_channel alone (configuration, keyring token, send), which shows
// how much of the call is the dispatcher's.
//
// A HOME admits 20 notify calls a minute: the dispatched benchmark stays below that. Needs the
// throwaway keyring session (as scripts/test.sh starts it):
//   dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null;
//     ORRIVEL_TEST_KEYRING=1 ORRIVEL_TEST_KEYRING_BUS=$DBUS_SESSION_BUS_ADDRESS ./bench_telegram_notify'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"
#include "bridge/channel_bridge.h"
#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/telegram_remote.h"
#include "producer_home.h"
#include "support/dispatch_producer.h"
#include "support/loopback_server.h"

namespace {

using namespace orrivel;

const std::string kToken = "515151:" + std::string(35, 'B');
const std::string kBot = "bench_notify_bot";
constexpr const char* kBody = R"({"chat_id":42,"text":"the build finished","disable_web_page_preview":true})";

struct Bench : bench_support::ProducerHome {
  Bench() : ProducerHome("orrivel-bench-telegram-notify") {
    testing::ServerOptions options;
    options.tls = &ca;
    options.names = {"api.telegram.test"};
    options.handler = [](const testing::HttpRequest&) {
      return testing::HttpResponse{.body = R"({"ok":true,"result":{"message_id":1}})"};
    };
    server = std::make_unique<testing::LoopbackServer>(std::move(options));
    base = "https://api.telegram.test:" + std::to_string(server->port());
    ::setenv("ORRIVEL_TELEGRAM_API_URL", base.c_str(), 1);
    TestNetwork net;
    net.hosts["api.telegram.test"] = {{*IpAddress::parse("192.0.2.44")}};
    net.ca_pem = ca.cert_pem();
    set_test_network(std::move(net));
    if (!producer) return;
    telegram_remote::TelegramConfig config;
    config.botUsername = kBot;
    config.botId = 515151;
    config.ownerChatId = 42;
    config.ownerUserId = 7;
    config.bindingGeneration = std::string(32, 'c');
    config.enabled = true;
    if (!telegram_remote::save_telegram_config(config) || !telegram_remote::store_telegram_bot_token(kBot, kToken)) {
      problem = "could not seed the paired bot";
      producer.reset();
    }
  }
  ~Bench() {
    if (bench_support::throwaway_keyring()) telegram_remote::delete_telegram_bot_token(kBot);
    set_test_network(std::nullopt);
    ::unsetenv("ORRIVEL_TELEGRAM_API_URL");
  }

  testing::TestCa ca;
  std::unique_ptr<testing::LoopbackServer> server;
  std::string base;
};

Bench& bench() {
  static Bench b;
  return b;
}

using WallClock = std::chrono::steady_clock;
double seconds_since(WallClock::time_point start) {
  return std::chrono::duration<double>(WallClock::now() - start).count();
}

double pinned_seconds = 0;  // per POST by the pinned client alone: the baseline

void BM_PinnedClientSamePost(benchmark::State& state) {
  const OutboundLimits limits = channel_bridge::bridge_outbound_limits(std::chrono::seconds(15));
  const std::string url = bench().base + "/bot" + kToken + "/sendMessage";
  const auto start = WallClock::now();
  for (auto _ : state) {
    auto lease = acquire_outbound_lease();
    if (!lease) {
      state.SkipWithError(lease.error().message.c_str());
      return;
    }
    auto sent = send_with_total_deadline(json_request(url, {}, kBody), limits, std::move(*lease));
    if (!sent || sent->status != 200) {
      state.SkipWithError("the POST failed");
      return;
    }
  }
  pinned_seconds = seconds_since(start) / static_cast<double>(state.iterations());
}

void BM_SendTelegramForChannel(benchmark::State& state) {
  if (!bench().producer) {
    state.SkipWithError(bench().problem.c_str());
    return;
  }
  const auto start = WallClock::now();
  for (auto _ : state) {
    if (!telegram_remote::send_telegram_for_channel("the build finished")) {
      state.SkipWithError("the send failed");
      return;
    }
  }
  if (pinned_seconds > 0)
    state.counters["ratio_to_pinned_post"] =
        seconds_since(start) / static_cast<double>(state.iterations()) / pinned_seconds;
}

void BM_TelegramNotifyDispatch(benchmark::State& state) {
  if (!bench().producer) {
    state.SkipWithError(bench().problem.c_str());
    return;
  }
  double timed = 0;
  for (auto _ : state) {
    const auto seconds = bench_support::timed_dispatch(state, *bench().producer, "telegram.notify", {{"text", "the build finished"}}, "the notify failed");
    if (!seconds) return;
    timed += *seconds;
  }
  if (pinned_seconds > 0)
    state.counters["ratio_to_pinned_post"] = timed / static_cast<double>(state.iterations()) / pinned_seconds;
}

BENCHMARK(BM_PinnedClientSamePost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_SendTelegramForChannel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_TelegramNotifyDispatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace
