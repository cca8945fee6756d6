// One whole OAuth connection flow against fake platform operations (discovery, registration and
// the token step answered in memory; the browser's redirect a real loopback request to the flow's
// own callback server on its thread), beside one bare loopback HTTP GET round trip to a test
// server: the flow's cost over the single request it cannot do without.
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "bridge/mcp_oauth.h"
#include "mcp_oauth/oauth_fakes.h"
#include "support/loopback_server.h"
#include "support/raw_http.h"

namespace {

using namespace orrivel;

double g_get_seconds = 0;

void BM_LoopbackGetRoundTrip(benchmark::State& state) {
  testing::LoopbackServer server;
  const std::string request = "GET /callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  g_get_seconds = bench_support::timed_loop(state, [&] {
    testing::RawReply reply = testing::raw_exchange(static_cast<std::uint16_t>(server.port()), request);
    if (reply.status != 200) state.SkipWithError("the test server did not answer");
    benchmark::DoNotOptimize(reply);
  });
}

void BM_OAuthConnectFlow(benchmark::State& state) {
  const std::string server_url = "https://mcp.example.test/mcp";
  mcp_oauth::OAuthConnectRequest request{.server_url = server_url, .scopes = {"read", "write"}, .label = "Bench"};
  const double mean = bench_support::timed_loop(state, [&] {
    mcp_oauth_test::FakeProvider provider;
    provider.documents[server_url + "/.well-known/oauth-authorization-server"] =
        std::string(mcp_oauth_test::kMetadataDocument);
    auto connected = mcp_oauth::mcp_oauth_connect(request, provider.platform());
    if (!connected) state.SkipWithError(connected.error().message.c_str());
    benchmark::DoNotOptimize(connected);
  });
  if (g_get_seconds > 0) state.counters["ratio_to_loopback_get"] = mean / g_get_seconds;
}

// The baseline first: the flow's counter divides by it.
BENCHMARK(BM_LoopbackGetRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_OAuthConnectFlow)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
