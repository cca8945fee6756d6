// graph_get of a small JSON answer with fresh tokens (a keyring lookup, the lease checks, the
// pinned client) beside its baseline: a bare send_with_total_deadline of the same GET plus one
// bare secret-tool lookup, against the same loopback HTTPS server and the same secret-tool
// stand-in (tokens in a temporary HOME, so no keyring is touched). Report the ratio of the two.
// Also one whole sign-in in process (listener, the browser a small stand-in script for xdg-open,
// the callback from a thread of the benchmark, the code exchange and "/me") beside the same two
// HTTPS requests sent with bare send_with_total_deadline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/keyring.h"
#include "bridge/microsoft_graph.h"
#include "bridge/microsoft_graph/internal.h"
#include "support/fake_secret_tool.h"
#include "support/loopback_server.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace {

using namespace orrivel;
namespace mg = orrivel::microsoft_graph;
namespace ot = orrivel::testing;

struct GraphBench {
  GraphBench() {
    ot::ServerOptions options;
    options.tls = &ca;
    options.names = {"graph.microsoft.test", "login.microsoft.test"};
    options.handler = [](const ot::HttpRequest& request) {
      if (request.target.ends_with("/token"))
        return ot::HttpResponse{.headers = {{"Content-Type", "application/json"}},
                                .body = R"({"access_token":"a","refresh_token":"r","expires_in":3600})"};
      return ot::HttpResponse{.headers = {{"Content-Type", "application/json"}},
                                   .body = R"({"id":"user-1","displayName":"Bench"})"};
    };
    server = std::make_unique<ot::LoopbackServer>(std::move(options));
    TestNetwork net;
    net.hosts["graph.microsoft.test"] = {{*IpAddress::parse("192.0.2.20")}};
    net.hosts["login.microsoft.test"] = {{*IpAddress::parse("192.0.2.21")}};
    net.ca_pem = ca.cert_pem();
    set_test_network(std::move(net));
    base = "https://graph.microsoft.test:" + std::to_string(server->port()) + "/v1.0";
    login = "https://login.microsoft.test:" + std::to_string(server->port()) + "/common/oauth2/v2.0";
    graph_url = std::make_unique<ot::ScopedEnv>(std::string(mg::kGraphUrlEnv), base);
    login_url = std::make_unique<ot::ScopedEnv>(std::string(mg::kLoginUrlEnv), login);
    client_id = std::make_unique<ot::ScopedEnv>(std::string(mg::kClientIdEnv), "0123abcd-4567-89ef-abcd-0123456789ab");
    // The browser: one shell with a built-in printf, writing the authorize URL into a FIFO that
    // the benchmark's callback thread reads.
    const std::filesystem::path bin = home.path() / "bin";
    std::filesystem::create_directories(bin);
    browser_fifo = home.path() / "browser-url";
    if (::mkfifo(browser_fifo.c_str(), 0600) != 0) std::abort();
    {
      std::ofstream script(bin / "xdg-open");
      script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << browser_fifo.string() << "'\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    path = std::make_unique<ot::ScopedEnv>("PATH", bin.string() + ":" + bench_support::env("PATH"));
    const mg::StoredTokens tokens{"bench-token", "r", UINT64_MAX, std::nullopt, std::nullopt, 1, 1, std::nullopt};
    keyring.set_entry(mg::kTokensService, mg::kTokensAccount, mg::encode_stored_tokens(tokens));
  }
  ~GraphBench() { set_test_network(std::nullopt); }

  ot::TempHome home;
  ot::FakeSecretTool keyring;
  ot::TestCa ca;
  std::unique_ptr<ot::LoopbackServer> server;
  std::string base;
  std::string login;
  std::filesystem::path browser_fifo;
  std::unique_ptr<ot::ScopedEnv> graph_url;
  std::unique_ptr<ot::ScopedEnv> login_url;
  std::unique_ptr<ot::ScopedEnv> client_id;
  std::unique_ptr<ot::ScopedEnv> path;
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

double g_sign_in_secs = 0;
double g_bare_pair_secs = 0;

// The value of one query parameter that form_urlencode wrote.
std::string bench_url_parameter(const std::string& url, const std::string& key) {
  const std::size_t at = url.find("&" + key + "=");
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

// The browser's part: waits for the authorize URL, then visits the callback with its state.
void play_browser(const std::filesystem::path& fifo) {
  std::string url;
  {
    std::ifstream in(fifo);  // blocks until the browser opens its end
    std::getline(in, url, '\0');
  }
  const std::string redirect = bench_url_parameter(url, "redirect_uri");  // http%3A%2F%2Flocalhost%3A8200%2F...
  const std::size_t port_at = redirect.find("localhost%3A") + std::string("localhost%3A").size();
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(port_at, 4)));
  auto reply = ot::raw_exchange(port, "GET /oauth/callback?code=c&state=" + bench_url_parameter(url, "state") +
                                          " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  if (reply.status != 200) std::abort();
}

void BM_SignIn(benchmark::State& state) {
  GraphBench& b = graph_bench();
  // The flow's one stderr line per sign-in would drown the report.
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDERR_FILENO);
  g_sign_in_secs = bench_support::timed_loop(state, [&] {
    std::thread browser(play_browser, b.browser_fifo);
    auto tokens = mg::detail::oauth_connect_with_wait({}, std::chrono::seconds(30));
    browser.join();
    if (!tokens || tokens->accountName != "Bench") std::abort();
    benchmark::DoNotOptimize(tokens);
  });
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(null_fd);
  if (g_bare_pair_secs > 0) state.counters["ratio_to_bare"] = g_sign_in_secs / g_bare_pair_secs;
}

void BM_BareExchangeAndMe(benchmark::State& state) {
  GraphBench& b = graph_bench();
  OutboundLimits limits;
  limits.max_request_body = mg::kGraphMaxRequestBody;
  limits.max_response_body = mg::kGraphMaxResponseBody;
  limits.max_header_bytes = mg::kGraphMaxHeaderBytes;
  limits.max_request_headers = mg::kGraphMaxRequestHeaders;
  limits.max_response_headers = mg::kGraphMaxResponseHeaders;
  limits.max_redirects = 0;
  g_bare_pair_secs = bench_support::timed_loop(state, [&] {
    limits.timeout = std::chrono::seconds(30);
    auto exchanged = send_with_total_deadline(
        json_request(b.login + "/token", {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "client_id=x&grant_type=authorization_code&code=c"),
        limits, acquire_outbound_lease().value());
    if (!exchanged) std::abort();
    OutboundRequest me;
    me.url = b.base + "/me";
    me.headers = {{"Authorization", "Bearer a"}};
    limits.timeout = std::chrono::seconds(15);
    auto read = send_with_total_deadline(std::move(me), limits, acquire_outbound_lease().value());
    if (!read) std::abort();
    benchmark::DoNotOptimize(read);
  });
}

// The baseline first, so that the ratio is known when graph_get reports.
BENCHMARK(BM_BareGetAndLookup)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GraphGet)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareExchangeAndMe)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
