// slack_conversation_history of a 50-message page (the lease, the GET, the reply record read and
// reversed) beside one bare pinned GET of the same page from the same loopback HTTPS stand-in (the
// baseline: report the ratio); the owner pass over a page of 50 ignored messages, each moving the
// cursor in the configuration file, beside that history request alone; and the pairing scan over
// 1, 10 and 100 direct conversations (its growth). Needs no keyring: the token is passed in.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/channel_bridge.h"
#include "bridge/clock.h"
#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/slack_remote.h"
#include "support/loopback_server.h"

namespace {

using namespace orrivel;

const std::string kToken = "xoxb-bench-" + std::string(24, 'B');

// Fifty messages shaped like Slack's, newest first.
std::string history_page() {
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 50; i >= 1; --i)
    messages.push_back({{"type", "message"},
                        {"user", "U07"},
                        {"text", "message number " + std::to_string(i) + " with some ordinary words in it"},
                        {"ts", "1700000000." + std::to_string(100000 + i)},
                        {"team", "T01"},
                        {"blocks", nlohmann::json::array({{{"type", "rich_text"}, {"block_id", "b" + std::to_string(i)}}})}});
  return nlohmann::json{{"ok", true}, {"messages", messages}, {"has_more", false}}.dump();
}

// Fifty messages of the bot's own, newest first: the owner pass ignores each and moves the cursor.
std::string own_messages_page() {
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 50; i >= 1; --i)
    messages.push_back({{"type", "message"},
                        {"user", "UBOT"},
                        {"text", "an answer of the bot's own, number " + std::to_string(i)},
                        {"ts", "1800000000." + std::to_string(100000 + i)}});
  return nlohmann::json{{"ok", true}, {"messages", messages}, {"has_more", false}}.dump();
}

std::atomic<int> listed_conversations{1};

std::string conversations_page(int n) {
  nlohmann::json channels = nlohmann::json::array();
  for (int i = 0; i < n; ++i) channels.push_back({{"id", "D" + std::to_string(i)}, {"user", "U" + std::to_string(i)}});
  return nlohmann::json{{"ok", true}, {"channels", channels}}.dump();
}

// A few messages without a code in every conversation the scan reads.
std::string small_talk_page() {
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 5; i >= 1; --i)
    messages.push_back({{"type", "message"}, {"text", "hello there"}, {"ts", "1900000000." + std::to_string(100 + i)}});
  return nlohmann::json{{"ok", true}, {"messages", messages}}.dump();
}

struct Bench {
  Bench() {
    char home_template[] = "/tmp/orrivel-bench-slack-XXXXXX";
    home = ::mkdtemp(home_template);
    ::setenv("HOME", home.c_str(), 1);
    testing::ServerOptions options;
    options.tls = &ca;
    options.names = {"slack.test"};
    options.handler = [page = history_page(), own = own_messages_page(), talk = small_talk_page()](
                          const testing::HttpRequest& request) {
      if (request.target.starts_with("/api/conversations.list"))
        return testing::HttpResponse{.body = conversations_page(listed_conversations.load())};
      if (request.target.starts_with("/api/conversations.history?channel=DBOT")) return testing::HttpResponse{.body = own};
      if (request.target.starts_with("/api/conversations.history?channel=D07")) return testing::HttpResponse{.body = page};
      return testing::HttpResponse{.body = talk};
    };
    server = std::make_unique<testing::LoopbackServer>(std::move(options));
    base = "https://slack.test:" + std::to_string(server->port());
    ::setenv("ORRIVEL_SLACK_API_URL", base.c_str(), 1);
    TestNetwork net;
    net.hosts["slack.test"] = {{*IpAddress::parse("192.0.2.45")}};
    net.ca_pem = ca.cert_pem();
    set_test_network(std::move(net));
  }
  ~Bench() {
    set_test_network(std::nullopt);
    ::unsetenv("ORRIVEL_SLACK_API_URL");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  testing::TestCa ca;
  std::unique_ptr<testing::LoopbackServer> server;
  std::string base;
  std::string home;
};

Bench& bench() {
  static Bench b;
  return b;
}

using WallClock = std::chrono::steady_clock;
double seconds_since(WallClock::time_point start) {
  return std::chrono::duration<double>(WallClock::now() - start).count();
}

double pinned_seconds = 0;  // per GET by the pinned client alone: the baseline

void BM_PinnedClientSameGet(benchmark::State& state) {
  const OutboundLimits limits = channel_bridge::bridge_outbound_limits(std::chrono::seconds(15));
  OutboundRequest request;
  request.url = bench().base + "/api/conversations.history?channel=D07&limit=50";
  request.headers = {{"Authorization", "Bearer " + kToken}};
  const auto start = WallClock::now();
  for (auto _ : state) {
    auto lease = acquire_outbound_lease();
    if (!lease) {
      state.SkipWithError(lease.error().message.c_str());
      return;
    }
    auto sent = send_with_total_deadline(request, limits, std::move(*lease));
    if (!sent || sent->status != 200) {
      state.SkipWithError("the GET failed");
      return;
    }
    benchmark::DoNotOptimize(sent->body.data());
  }
  pinned_seconds = seconds_since(start) / static_cast<double>(state.iterations());
}

void BM_SlackConversationHistory(benchmark::State& state) {
  const auto start = WallClock::now();
  for (auto _ : state) {
    auto page = slack_remote::slack_conversation_history(kToken, "D07", std::nullopt);
    if (!page || page->size() != 50) {
      state.SkipWithError(page ? "the page was not 50 messages" : page.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(page->data());
  }
  if (pinned_seconds > 0)
    state.counters["ratio_to_pinned_get"] = seconds_since(start) / static_cast<double>(state.iterations()) / pinned_seconds;
}

double history_seconds = 0;  // per history request of the bot's page alone: the owner pass's baseline

void BM_OwnPageHistoryAlone(benchmark::State& state) {
  const auto start = WallClock::now();
  for (auto _ : state) {
    auto page = slack_remote::slack_conversation_history(kToken, "DBOT", std::nullopt);
    if (!page || page->size() != 50) {
      state.SkipWithError(page ? "the page was not 50 messages" : page.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(page->data());
  }
  history_seconds = seconds_since(start) / static_cast<double>(state.iterations());
}

slack_remote::SlackConfig paired_on(std::string channel) {
  slack_remote::SlackConfig config;
  config.teamId = "T01";
  config.botUserId = "UBOT";
  config.ownerUserId = "U07";
  config.ownerChannelId = std::move(channel);
  config.bindingGeneration = std::string(32, 'c');
  config.enabled = true;
  return config;
}

// Each pass starts from a cursor behind the page, so every message saves the file once.
void BM_OwnerPassOverIgnoredPage(benchmark::State& state) {
  slack_remote::SlackConfig config = paired_on("DBOT");
  double passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    config.lastTs.reset();
    (void)slack_remote::save_slack_config(config);
    state.ResumeTiming();
    const auto start = WallClock::now();
    if (!slack_remote::handle_slack_message(kToken, config)) {
      state.SkipWithError("the pass failed");
      return;
    }
    passes += seconds_since(start);
  }
  if (history_seconds > 0)
    state.counters["ratio_to_history_alone"] = passes / static_cast<double>(state.iterations()) / history_seconds;
}

void BM_PairingScan(benchmark::State& state) {
  const int conversations = static_cast<int>(state.range(0));
  listed_conversations.store(conversations);
  slack_remote::SlackConfig config = paired_on("unused");
  config.ownerUserId.reset();
  config.ownerChannelId.reset();
  config.pairingCode = "482916";
  // Every message is judged once; later passes skip it, as the poller does.
  config.pairingCodeIssuedAt = now_secs();
  (void)slack_remote::save_slack_config(config);
  for (auto _ : state) {
    if (!slack_remote::slack_pairing_scan(kToken, config)) {
      state.SkipWithError("the scan failed");
      return;
    }
  }
  state.counters["conversations"] = conversations;
}

BENCHMARK(BM_PinnedClientSameGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_SlackConversationHistory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_OwnPageHistoryAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_OwnerPassOverIgnoredPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_PairingScan)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
