// graph_get of a small JSON answer with fresh tokens (a keyring lookup, the lease checks, the
// pinned client) beside its baseline: a bare send_with_total_deadline of the same GET plus one
// bare secret-tool lookup, against the same loopback HTTPS server and the same secret-tool
// stand-in (tokens in a temporary HOME, so no keyring is touched). Report the ratio of the two.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_support.h"
#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/keyring.h"
#include "bridge/microsoft_graph.h"
#include "support/fake_secret_tool.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {

using namespace orrivel;
namespace mg = orrivel::microsoft_graph;
namespace ot = orrivel::testing;

struct GraphBench {
  GraphBench() {
    ot::ServerOptions options;
    options.tls = &ca;
    options.names = {"graph.microsoft.test"};
    options.handler = [](const ot::HttpRequest&) {
      return ot::HttpResponse{.headers = {{"Content-Type", "application/json"}},
                                   .body = R"({"id":"user-1","displayName":"Bench"})"};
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
  }
  ~GraphBench() { set_test_network(std::nullopt); }

  ot::TempHome home;
  ot::FakeSecretTool keyring;
  ot::TestCa ca;
  std::unique_ptr<ot::LoopbackServer> server;
  std::string base;
  std::unique_ptr<ot::ScopedEnv> graph_url;
};

GraphBench& graph_bench() {
  static GraphBench b;
  return b;
}

double g_graph_get_secs = 0;
double g_bare_secs = 0;

void BM_GraphGet(benchmark::State& state) {
  graph_bench();
  g_graph_get_secs = bench_support::timed_loop(state, [] {
    auto got = mg::graph_get("/me?$select=id");
    if (!got) std::abort();
    benchmark::DoNotOptimize(got);
  });
  if (g_bare_secs > 0) state.counters["ratio_to_bare"] = g_graph_get_secs / g_bare_secs;
}

void BM_BareGetAndLookup(benchmark::State& state) {
  GraphBench& b = graph_bench();
  OutboundLimits limits;
  limits.timeout = std::chrono::seconds(30);
  limits.max_request_body = mg::kGraphMaxRequestBody;
  limits.max_response_body = mg::kGraphMaxResponseBody;
  limits.max_header_bytes = mg::kGraphMaxHeaderBytes;
  limits.max_request_headers = mg::kGraphMaxRequestHeaders;
  limits.max_response_headers = mg::kGraphMaxResponseHeaders;
  g_bare_secs = bench_support::timed_loop(state, [&] {
    auto secret = secret_tool_lookup(mg::kTokensService, mg::kTokensAccount);
    if (!secret || !*secret) std::abort();
    OutboundRequest request;
    request.url = b.base + "/me?$select=id";
    request.headers = {{"Authorization", "Bearer bench-token"}};
    auto sent = send_with_total_deadline(std::move(request), limits, acquire_outbound_lease().value());
    if (!sent) std::abort();
    benchmark::DoNotOptimize(sent);
  });
}

// The baseline first, so that the ratio is known when graph_get reports.
BENCHMARK(BM_BareGetAndLookup)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GraphGet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
