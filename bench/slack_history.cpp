// slack_conversation_history of a 50-message page (the lease, the GET, the reply record read and
// reversed) beside one bare pinned GET of the same page from the same loopback HTTPS stand-in (the
// baseline: report the ratio). Needs no keyring: the token is passed in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/channel_bridge.h"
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

struct Bench {
  Bench() {
    testing::ServerOptions options;
    options.tls = &ca;
    options.names = {"slack.test"};
    options.handler = [page = history_page()](const testing::HttpRequest&) {
      return testing::HttpResponse{.body = page};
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

BENCHMARK(BM_PinnedClientSameGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_SlackConversationHistory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace
