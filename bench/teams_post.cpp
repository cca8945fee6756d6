// post_teams_message into the self-chat (the sender rule, the POST with fresh tokens, the lease
// checks and, for Graph's id, one locked read-change-save of teams/config.json) with an empty and
// with a full sent ledger of 50 ids, beside its baseline: graph_post_json of the same body to the
// same path (tokens, lease, pinned client), against the same loopback HTTPS stand-in and the
// same secret-tool stand-in (tokens in a temporary HOME, so no keyring is touched). Report the
// ratio of each to the baseline.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "bench_support.h"
#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/microsoft_graph.h"
#include "bridge/teams_remote.h"
#include "support/fake_secret_tool.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {

using namespace orrivel;
namespace mg = orrivel::microsoft_graph;
namespace ot = orrivel::testing;

const std::string kChat = "19:bench_self@unq.gbl.spaces";
const std::string kText = "✓ done: the report is in your documents folder";
const std::string kBody =
    R"({"body":{"contentType":"text","content":"✓ done: the report is in your documents folder"}})";

struct TeamsBench {
  TeamsBench() {
    ot::ServerOptions options;
    options.tls = &ca;
    options.names = {"graph.microsoft.test"};
    options.handler = [this](const ot::HttpRequest&) {
      return ot::HttpResponse{.status = 201,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = R"({"id":"msg-)" + std::to_string(++posted) + R"(","messageType":"message"})"};
    };
    server = std::make_unique<ot::LoopbackServer>(std::move(options));
    TestNetwork net;
    net.hosts["graph.microsoft.test"] = {{*IpAddress::parse("192.0.2.20")}};
    net.ca_pem = ca.cert_pem();
    set_test_network(std::move(net));
    graph_url = std::make_unique<ot::ScopedEnv>(
        std::string(mg::kGraphUrlEnv), "https://graph.microsoft.test:" + std::to_string(server->port()) + "/v1.0");
    const mg::StoredTokens tokens{"bench-token", "r", UINT64_MAX, std::nullopt, std::nullopt, 1, 1,
                                  std::vector<std::string>{"Chat.ReadWrite"}};
    keyring.set_entry(mg::kTokensService, mg::kTokensAccount, mg::encode_stored_tokens(tokens));
  }
  ~TeamsBench() { set_test_network(std::nullopt); }

  void seed_ledger(std::size_t ids) {
    teams_remote::TeamsConfig config;
    config.enabled = true;
    config.selfChatId = kChat;
    config.ownerUserId = "bench-owner";
    config.bindingGeneration = std::string(32, 'b');
    config.lastSeen = "2026-12-18T00:00:00Z";
    for (std::size_t i = 0; i < ids; ++i) config.sentLedger.push_back("seeded-" + std::to_string(i));
    if (!teams_remote::save_teams_config(config)) std::abort();
  }

  ot::TempHome home;
  ot::FakeSecretTool keyring;
  ot::TestCa ca;
  std::atomic<std::uint64_t> posted{0};
  std::unique_ptr<ot::LoopbackServer> server;
  std::unique_ptr<ot::ScopedEnv> graph_url;
};

TeamsBench& teams_bench() {
  static TeamsBench b;
  return b;
}

double g_baseline_secs = 0;

using bench_support::manual_loop;

void BM_GraphPostJson(benchmark::State& state) {
  TeamsBench& b = teams_bench();
  b.seed_ledger(0);
  g_baseline_secs = manual_loop(state, [] {}, [] {
    OutboundLease lease = acquire_outbound_lease().value();
    auto posted = mg::graph_post_json(lease, "/chats/" + kChat + "/messages", kBody);
    if (!posted) std::abort();
    benchmark::DoNotOptimize(posted);
  });
}

void post_once() {
  OutboundLease lease = acquire_outbound_lease().value();
  auto posted = teams_remote::post_teams_message(kChat, kText, lease);
  if (!posted) std::abort();
}

void BM_PostTeamsMessageEmptyLedger(benchmark::State& state) {
  TeamsBench& b = teams_bench();
  const double secs = manual_loop(state, [&] { b.seed_ledger(0); }, post_once);
  if (g_baseline_secs > 0) state.counters["ratio_to_graph_post"] = secs / g_baseline_secs;
}

void BM_PostTeamsMessageFullLedger(benchmark::State& state) {
  TeamsBench& b = teams_bench();
  b.seed_ledger(teams_remote::kSentLedgerMax);  // every post keeps it at 50
  const double secs = manual_loop(state, [] {}, post_once);
  if (teams_remote::load_config().value().sentLedger.size() != teams_remote::kSentLedgerMax) std::abort();
  if (g_baseline_secs > 0) state.counters["ratio_to_graph_post"] = secs / g_baseline_secs;
}

// The baseline first, so that the ratio is known when the posts report.
BENCHMARK(BM_GraphPostJson)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_PostTeamsMessageEmptyLedger)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_PostTeamsMessageFullLedger)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
