// One cycle of the e-mail-in poll loop over an inbox of 20 qualifying messages (the GET, the
// parse, and for each message the sender and subject checks, the PATCH that marks it read, the
// text, the scan, the binding and the router, which on this platform ends at the account
// credential) beside its baseline: 21 bare pinned requests to the same loopback HTTPS stand-in
// (one GET of the page, 20 PATCHes) under one lease, with no token lookup. Both run with the
// secret-tool stand-in in a temporary HOME. Report the ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "bridge/email_remote.h"
#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/microsoft_graph.h"
#include "support/fake_secret_tool.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {

using namespace orrivel;
namespace mg = orrivel::microsoft_graph;
namespace ot = orrivel::testing;

std::string qualifying_inbox() {
  nlohmann::json value = nlohmann::json::array();
  for (int i = 0; i < 20; ++i)
    value.push_back({{"id", "AAMkAD-" + std::to_string(i)},
                     {"conversationId", "conv-" + std::to_string(i)},
                     {"subject", "RE: @lumivane abcdefgh report " + std::to_string(i)},
                     {"from", {{"emailAddress", {{"address", "owner@example.test"}}}}},
                     {"bodyPreview", "please summarise"},
                     {"body", {{"contentType", "html"}, {"content", "<p>please summarise report " + std::to_string(i) + "</p>"}}}});
  return nlohmann::json{{"value", value}}.dump();
}

struct MailBench {
  MailBench() {
    ot::ServerOptions options;
    options.tls = &ca;
    options.names = {"graph.microsoft.test"};
    options.handler = [this, page = qualifying_inbox()](const ot::HttpRequest& request) {
      if (request.method == "PATCH") {
        patches.fetch_add(1);
        return ot::HttpResponse{.headers = {{"Content-Type", "application/json"}}, .body = "{}"};
      }
      return ot::HttpResponse{.headers = {{"Content-Type", "application/json"}}, .body = page};
    };
    server = std::make_unique<ot::LoopbackServer>(std::move(options));
    TestNetwork net;
    net.hosts["graph.microsoft.test"] = {{*IpAddress::parse("192.0.2.20")}};
    net.ca_pem = ca.cert_pem();
    set_test_network(std::move(net));
    base = "https://graph.microsoft.test:" + std::to_string(server->port()) + "/v1.0";
    graph_url = std::make_unique<ot::ScopedEnv>(std::string(mg::kGraphUrlEnv), base);
    const mg::StoredTokens tokens{"bench-token", "r", UINT64_MAX, std::nullopt, std::nullopt, 1, 1, std::nullopt};
    keyring.set_entry(mg::kTokensService, mg::kTokensAccount, mg::encode_stored_tokens(tokens));
    email_remote::EmailInConfig config;
    config.enabled = true;
    config.secretToken = "abcdefgh";
    config.ownerAddress = "Owner@Example.test";
    config.bindingGeneration = std::string(32, 'b');
    if (!email_remote::save_email_in_config(config)) std::abort();
  }
  ~MailBench() { set_test_network(std::nullopt); }

  ot::TempHome home;
  ot::FakeSecretTool keyring;
  ot::TestCa ca;
  std::unique_ptr<ot::LoopbackServer> server;
  std::unique_ptr<ot::ScopedEnv> graph_url;
  std::string base;
  std::atomic<int> patches{0};
};

MailBench& mail_bench() {
  static MailBench b;
  return b;
}

double g_bare_secs = 0;

using bench_support::manual_loop;

void BM_Bare21PinnedRequests(benchmark::State& state) {
  MailBench& b = mail_bench();
  g_bare_secs = manual_loop(state, [] {}, [&] {
    OutboundLease lease = acquire_outbound_lease().value();
    mg::GraphRequest get;
    get.method = "GET";
    get.url = b.base + std::string(email_remote::kInboxUnreadPath);
    get.headers = {{"Authorization", "Bearer bench-token"}};
    if (!mg::pinned_graph_request(get, lease)) std::abort();
    for (int i = 0; i < 20; ++i) {
      mg::GraphRequest patch;
      patch.method = "PATCH";
      patch.url = b.base + "/me/messages/AAMkAD-" + std::to_string(i);
      patch.headers = {{"Authorization", "Bearer bench-token"}, {"Content-Type", "application/json"}};
      patch.body = R"({"isRead":true})";
      if (!mg::pinned_graph_request(patch, lease)) std::abort();
    }
  });
}

void BM_PollCycle20QualifyingMessages(benchmark::State& state) {
  MailBench& b = mail_bench();
  const int before = b.patches.load();
  std::int64_t cycles = 0;
  const double secs = manual_loop(state, [] {}, [&] {
    auto run = email_remote::run_email_in_poll(1);
    if (!run || run->cycles != 1 || run->ended) std::abort();
    ++cycles;
  });
  // Every cycle marked all 20 read (the stand-in lists them again, as unread, each time).
  if (b.patches.load() - before < 20 * cycles) std::abort();
  if (g_bare_secs > 0) state.counters["ratio_to_bare"] = secs / g_bare_secs;
}

// The baseline first, so that the ratio is known when the cycle reports.
BENCHMARK(BM_Bare21PinnedRequests)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_PollCycle20QualifyingMessages)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
