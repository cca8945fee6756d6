// web.fetch of a 2,000,000-byte HTML page through the whole dispatcher (policy, preflight,
// ledger, pinned client, stripping, scan, output bound) beside `curl` fetching the same URL from
// the same loopback HTTPS server (the baseline: report the ratio); and html_to_text over pages of
// 0.2 to 2 MB that are one comment in every 20 bytes (100,000 comments at 2 MB), in MB/s: the
// rate must stay flat as the page grows.
//
// The dispatched fetch stays under web.fetch's rolling rate of 30 admissions a minute in a HOME.
// Needs the throwaway keyring session (as scripts/test.sh starts it):
//   dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null;
//     ORRIVEL_TEST_KEYRING=1 ORRIVEL_TEST_KEYRING_BUS=$DBUS_SESSION_BUS_ADDRESS ./bench_web_fetch'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"
#include "bridge/endpoint_validation.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/process.h"
#include "bridge/web_fetch.h"
#include "producer_home.h"
#include "support/dispatch_producer.h"
#include "support/loopback_server.h"

namespace {

using namespace orrivel;

// Markup, a script, a style and a comment in every 100 bytes or so, to 2,000,000 bytes.
std::string html_page() {
  std::string page = "<html><head><title>bench</title></head><body>";
  const std::string unit =
      "<p>Some text of the page, <b>bold</b>.</p><script>var a=1;</script><!-- note --><style>p{}</style>\n";
  while (page.size() + unit.size() < 2'000'000 - 14) page += unit;
  page.append(2'000'000 - 14 - page.size(), 'x');
  page += "</body></html>";
  return page;
}

constexpr std::int64_t kSmallestPage = 200'000;

// One comment and twelve bytes of text in every 20 bytes.
std::string comment_page(std::size_t bytes) {
  std::string page;
  page.reserve(bytes);
  while (page.size() + 20 <= bytes) page += "<!--c-->text between";
  page.resize(bytes, ' ');
  return page;
}

struct Bench : bench_support::ProducerHome {
  Bench() : ProducerHome("orrivel-bench-web-fetch") {
    testing::ServerOptions options;
    options.tls = &ca;
    options.names = {"docs.example"};
    options.handler = [body = html_page()](const testing::HttpRequest&) {
      return testing::HttpResponse{.headers = {{"Content-Type", "text/html"}}, .body = body};
    };
    server = std::make_unique<testing::LoopbackServer>(std::move(options));
    url = server->url("/page");
    TestNetwork net;
    net.hosts["docs.example"] = {{*IpAddress::parse("192.0.2.10")}};
    net.ca_pem = ca.cert_pem();
    set_test_network(std::move(net));
  }
  ~Bench() { set_test_network(std::nullopt); }

  testing::TestCa ca;
  std::unique_ptr<testing::LoopbackServer> server;
  std::string url;
};

Bench& bench() {
  static Bench b;
  return b;
}

using WallClock = std::chrono::steady_clock;
double seconds_since(WallClock::time_point start) {
  return std::chrono::duration<double>(WallClock::now() - start).count();
}

// Seconds per curl fetch, and per byte of the smallest comment page: the baselines.
double curl_seconds = 0;
double smallest_page_seconds_per_byte = 0;

void BM_CurlSameUrl(benchmark::State& state) {
  process::RunOptions options;
  options.argv = {"curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", bench().ca.cert_file().string(),
                  "--resolve", bench().server->resolve_entry(), bench().url};
  options.inherit_env = true;
  const auto start = WallClock::now();
  for (auto _ : state) {
    auto run = process::run(options);
    if (!run || run->exit_code != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  curl_seconds = seconds_since(start) / static_cast<double>(state.iterations());
}

void BM_WebFetchDispatch2MB(benchmark::State& state) {
  if (!bench().producer) {
    state.SkipWithError(bench().problem.c_str());
    return;
  }
  double timed = 0;
  for (auto _ : state) {
    const auto seconds = bench_support::timed_dispatch(state, *bench().producer, "web.fetch", {{"url", bench().url}}, "the fetch failed");
    if (!seconds) return;
    timed += *seconds;
  }
  if (curl_seconds > 0) state.counters["ratio_to_curl"] = timed / static_cast<double>(state.iterations()) / curl_seconds;
}

void BM_HtmlToTextComments(benchmark::State& state) {
  const std::string page = comment_page(static_cast<std::size_t>(state.range(0)));
  const auto start = WallClock::now();
  for (auto _ : state) benchmark::DoNotOptimize(web_fetch::html_to_text(page));
  const double per_byte = seconds_since(start) / static_cast<double>(state.iterations()) / static_cast<double>(page.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  // Time per byte against the 0.2 MB page: near 1 when the pass is linear, growing with the size
  // when each block searches the openers afresh.
  if (state.range(0) == kSmallestPage) smallest_page_seconds_per_byte = per_byte;
  if (smallest_page_seconds_per_byte > 0) state.counters["ratio_per_byte_to_0.2MB"] = per_byte / smallest_page_seconds_per_byte;
}

BENCHMARK(BM_CurlSameUrl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_WebFetchDispatch2MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_HtmlToTextComments)
    ->Unit(benchmark::kMicrosecond)
    ->Arg(kSmallestPage)
    ->Arg(500'000)
    ->Arg(1'000'000)
    ->Arg(2'000'000);

}  // namespace
