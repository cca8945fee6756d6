// A click on a live session, Debian's Chromium on a private X server: `browser.click` of a plain
// button through the whole governed dispatcher beside one evaluation of the same click script
// alone (the host's share is the admission, the ledger, the page list, the origin check and the
// audit line). Each reports p50 and p95; the click's ratio is to the evaluation beside it. The
// catalogue admits 40 clicks a minute per authority, so the click runs 30 times.
//
//   bash scripts/bench.sh browser_click
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bridge/browser_automation.h"
#include "bridge/endpoint_validation.h"
#include "producer_home.h"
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

void report(benchmark::State& state, const Percentiles& p) {
  state.counters["p50_ms"] = p.p50 * 1e3;
  state.counters["p95_ms"] = p.p95 * 1e3;
}

// One browser for the whole run, on a page with one counting button.
struct LiveClickPage {
  bench_support::ProducerHome home{"orrivel-bench-click"};
  orrivel::testing::PrivateXServer x;
  std::unique_ptr<orrivel::testing::ScopedEnv> display;
  std::unique_ptr<orrivel::testing::LoopbackServer> server;
  std::string problem;

  LiveClickPage() {
    problem = home.problem;
    if (!problem.empty()) return;
    display = std::make_unique<orrivel::testing::ScopedEnv>("DISPLAY", x.display());
    server = std::make_unique<orrivel::testing::LoopbackServer>(orrivel::testing::ServerOptions{
        .handler = [](const orrivel::testing::HttpRequest&) {
          orrivel::testing::HttpResponse r;
          r.headers = {{"Content-Type", "text/html"}};
          r.body = "<!doctype html><title>Click</title><button onclick=\"this.dataset.n=(+this.dataset.n||0)+1\">"
                   "Count</button>";
          return r;
        }});
    orrivel::TestNetwork network;
    network.hosts["bench.test"] = {{*orrivel::IpAddress::parse("203.0.113.9")}};
    orrivel::set_test_network(network);
    auto first = ba::browser_navigate("http://bench.test:" + std::to_string(server->port()) + "/");
    if (!first) problem = first.error().kind + ": " + first.error().message;
    else if (first->elementCount != 1) problem = "the page did not give its one button";
  }
  ~LiveClickPage() {
    ba::end_browser_session_at_exit();
    orrivel::set_test_network(std::nullopt);
  }
};

LiveClickPage& live() {
  static LiveClickPage page;
  return page;
}

Percentiles evaluate_alone;

void BM_ClickScriptEvaluateAlone(benchmark::State& state) {
  auto& page = live();
  if (!page.problem.empty()) return state.SkipWithError(page.problem.c_str());
  auto ws = ba::devtools_list_pages();
  const auto snapshot = ba::last_snapshot();
  if (!ws || !snapshot) return state.SkipWithError("no page or no snapshot");
  const std::string script = ba::element_action_script(snapshot->nonce, 0, ba::BrowserEffect::routine);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = ba::cdp_runtime_evaluate(*ws, script);
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!reply || !ba::page_action_reply(*reply)) return state.SkipWithError("the click script failed");
  }
  evaluate_alone = percentiles(samples);
  report(state, evaluate_alone);
}

void BM_ClickThroughDispatch(benchmark::State& state) {
  auto& page = live();
  if (!page.problem.empty()) return state.SkipWithError(page.problem.c_str());
  std::vector<double> samples;
  for (auto _ : state) {
    auto took = bench_support::timed_dispatch(state, *page.home.producer, "browser.click", {{"ref", 0}}, "click failed");
    if (!took) return;
    samples.push_back(*took);
  }
  const auto whole = percentiles(samples);
  report(state, whole);
  if (evaluate_alone.p50 > 0) {
    state.counters["ratio_p50"] = whole.p50 / evaluate_alone.p50;
    state.counters["ratio_p95"] = whole.p95 / evaluate_alone.p95;
  }
}

BENCHMARK(BM_ClickScriptEvaluateAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_ClickThroughDispatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
