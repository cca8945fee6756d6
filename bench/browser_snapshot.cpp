// The managed browser on a live session, Debian's Chromium on a private X server: the whole
// snapshot operation of a 200-element page beside one evaluation of the same script alone (the
// host's share is the page list, the parse, the URL check and the scan), and a navigation beside
// the page's own load time as the browser measures it (the share of the poll, the page list and
// the closing snapshot). Each reports p50 and p95.
//
//   bash scripts/bench.sh browser_snapshot
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge/browser_automation.h"
#include "bridge/endpoint_validation.h"
#include "support/loopback_server.h"
#include "support/private_x_server.h"
#include "support/temp_home.h"

namespace {

namespace ba = orrivel::browser_automation;

struct Percentiles {
  double p50 = 0, p95 = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.50), at(0.95)};
}

void report(benchmark::State& state, const Percentiles& p, const char* prefix = "") {
  state.counters[std::string(prefix) + "p50_ms"] = p.p50 * 1e3;
  state.counters[std::string(prefix) + "p95_ms"] = p.p95 * 1e3;
}

// One browser for the whole run, on a page of 200 buttons.
struct LiveBrowser {
  orrivel::testing::TempHome home;
  orrivel::testing::PrivateXServer x;
  std::unique_ptr<orrivel::testing::ScopedEnv> display;
  std::unique_ptr<orrivel::testing::LoopbackServer> server;
  std::string url;
  std::string problem;

  LiveBrowser() {
    display = std::make_unique<orrivel::testing::ScopedEnv>("DISPLAY", x.display());
    std::string body = "<!doctype html><html><head><title>Bench</title></head><body>";
    for (int i = 0; i < 200; ++i) body += "<button>button " + std::to_string(i) + "</button>";
    body += "</body></html>";
    server = std::make_unique<orrivel::testing::LoopbackServer>(orrivel::testing::ServerOptions{
        .handler = [body](const orrivel::testing::HttpRequest&) {
          orrivel::testing::HttpResponse r;
          r.headers = {{"Content-Type", "text/html"}};
          r.body = body;
          return r;
        }});
    orrivel::TestNetwork network;
    network.hosts["bench.test"] = {{*orrivel::IpAddress::parse("203.0.113.9")}};
    orrivel::set_test_network(network);
    url = "http://bench.test:" + std::to_string(server->port()) + "/page";
    auto first = ba::browser_navigate(url);
    if (!first) problem = first.error().kind + ": " + first.error().message;
    else if (first->elementCount != 200) problem = "the page did not give 200 elements";
  }
  ~LiveBrowser() {
    ba::end_browser_session_at_exit();
    orrivel::set_test_network(std::nullopt);
  }
};

Percentiles evaluate_alone;

LiveBrowser& live() {
  static LiveBrowser browser;
  return browser;
}

void BM_SnapshotOperation(benchmark::State& state) {
  auto& b = live();
  if (!b.problem.empty()) return state.SkipWithError(b.problem.c_str());
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto snapshot = ba::browser_snapshot();
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!snapshot || snapshot->elementCount != 200) return state.SkipWithError("snapshot failed");
  }
  const auto whole = percentiles(samples);
  report(state, whole);
  if (evaluate_alone.p50 > 0) {
    state.counters["ratio_p50"] = whole.p50 / evaluate_alone.p50;
    state.counters["ratio_p95"] = whole.p95 / evaluate_alone.p95;
  }
}

void BM_SnapshotScriptEvaluateAlone(benchmark::State& state) {
  auto& b = live();
  if (!b.problem.empty()) return state.SkipWithError(b.problem.c_str());
  auto ws = ba::devtools_list_pages();
  if (!ws) return state.SkipWithError(ws.error().message.c_str());
  const std::string script = ba::snapshot_script(std::string(32, 'a'));
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = ba::cdp_runtime_evaluate(*ws, script);
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!reply) return state.SkipWithError(reply.error().message.c_str());
  }
  evaluate_alone = percentiles(samples);
  report(state, evaluate_alone);
}

void BM_NavigateLiveSession(benchmark::State& state) {
  auto& b = live();
  if (!b.problem.empty()) return state.SkipWithError(b.problem.c_str());
  std::vector<double> samples, loads;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto snapshot = ba::browser_navigate(b.url);
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!snapshot) return state.SkipWithError(snapshot.error().message.c_str());
    state.PauseTiming();
    // The page's own time from the start of its navigation to the end of its load event.
    auto ws = ba::devtools_list_pages();
    auto load = ws ? ba::cdp_runtime_evaluate(
                         *ws, "String(performance.getEntriesByType('navigation')[0].loadEventEnd)")
                   : std::unexpected(ws.error());
    if (load) loads.push_back(std::stod(*load) / 1e3);
    state.ResumeTiming();
  }
  const auto navigate = percentiles(samples);
  const auto page = percentiles(loads);
  report(state, navigate);
  report(state, page, "page_load_");
  if (page.p50 > 0) {
    state.counters["ratio_p50"] = navigate.p50 / page.p50;
    state.counters["ratio_p95"] = navigate.p95 / page.p95;
  }
}

BENCHMARK(BM_SnapshotScriptEvaluateAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_SnapshotOperation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_NavigateLiveSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
