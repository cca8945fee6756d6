// One `tools/call` of echo over the loopback transport, beside `curl` posting the same envelope to
// the same server (a whole process per request: the baseline an integration script would pay),
// and the registration check that every loopback request repeats, timed on its own so that the
// client's own share shows apart from the `lsof` run inside it. Then the content budget of a call
// over 3,000 to 150,000 small items, each size beside one compact dump of the same content: the
// ratio stays bounded as the array grows when the cut is linear.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "bridge/json_strict.h"
#include "bridge/mcp.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/process.h"
#include "support/loopback_server.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;
using nlohmann::json;

testing::HttpResponse echo(const testing::HttpRequest& request) {
  const json message = json::parse(request.body);
  testing::HttpResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json{{"id", message["id"]},
                {"jsonrpc", "2.0"},
                {"result", {{"content", {{{"type", "text"}, {"text", "Echo: hi"}}}}}}}
               .dump();
  return r;
}

// A temporary HOME with a device identity and the server registered as "bench"; removed at exit.
struct Fixture {
  stdfs::path home;
  testing::LoopbackServer server{{.handler = echo}};
  bool ready = false;

  Fixture() {
    char tmpl[] = "/tmp/orrivel-bench-mcp-call-XXXXXX";
    home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    ready = ensure_device_identity() && mcp::mcp_register_loopback_server("bench", server.url("/mcp"), std::nullopt);
  }
  ~Fixture() {
    server.stop();
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_curl_seconds = 0;
double g_verify_seconds = 0;

void BM_CurlPostsTheEnvelope(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture failed");
  process::RunOptions options;
  options.argv = {"/usr/bin/curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "-H",
                  "Accept: application/json", "--data-binary",
                  R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi"},"name":"echo"}})",
                  f.server.url("/mcp")};
  options.timeout = std::chrono::seconds(10);
  g_curl_seconds = bench_support::timed_loop(state, [&] {
    auto run = process::run(options);
    benchmark::DoNotOptimize(run);
  });
}

void BM_VerifyRegistration(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture failed");
  auto entries = mcp::load_mcp_registry(*mcp::ensure_mcp_registry());
  if (!entries || entries->empty()) return state.SkipWithError("no registry");
  const mcp::McpServer entry = entries->front();
  g_verify_seconds = bench_support::timed_loop(state, [&] {
    auto verified = mcp::verify_loopback_registration(entry);
    benchmark::DoNotOptimize(verified);
  });
}

void BM_McpToolsCallOverLoopback(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ready) return state.SkipWithError("fixture failed");
  const json arguments = {{"message", "hi"}};
  const double mean = bench_support::timed_loop(state, [&] {
    auto call = mcp::mcp_tools_call("bench", "echo", arguments);
    if (!call) state.SkipWithError(call.error().message.c_str());
    benchmark::DoNotOptimize(call);
  });
  if (g_curl_seconds > 0) {
    state.counters["ratio_to_curl"] = mean / g_curl_seconds;
    state.counters["ratio_to_curl_without_verification"] = (mean - g_verify_seconds) / g_curl_seconds;
  }
}

// N items {"type":"text","text":"x"}, as a server's long answer holds them.
json small_items(std::int64_t n) {
  json content = json::array();
  for (std::int64_t i = 0; i < n; ++i) content.push_back({{"type", "text"}, {"text", "x"}});
  return content;
}

std::map<std::int64_t, double> g_dump_seconds;

// Timed by hand: the copy each cut consumes, and the freeing of what it returns, stay outside.
template <class Op>
double manual_loop(benchmark::State& state, const json& content, Op op) {
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    json copy = content;
    const auto start = std::chrono::steady_clock::now();
    auto out = op(std::move(copy));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out);
    state.SetIterationTime(seconds);
    total += seconds;
    ++runs;
  }
  return runs ? total / static_cast<double>(runs) : 0;
}

void BM_CompactDumpOfTheContent(benchmark::State& state) {
  const json content = small_items(state.range(0));
  g_dump_seconds[state.range(0)] =
      manual_loop(state, content, [](json c) { return orrivel::json::dump_compact(c).size(); });
}

void BM_ContentBudget(benchmark::State& state) {
  const json content = small_items(state.range(0));
  const double mean = manual_loop(state, content, [](json c) { return mcp::apply_mcp_content_budget(std::move(c)); });
  if (const auto dump = g_dump_seconds.find(state.range(0)); dump != g_dump_seconds.end() && dump->second > 0)
    state.counters["ratio_to_dump"] = mean / dump->second;
}

// The baselines first: the call's counters divide by them.
BENCHMARK(BM_CurlPostsTheEnvelope)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_VerifyRegistration)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_McpToolsCallOverLoopback)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CompactDumpOfTheContent)->Arg(3'000)->Arg(15'000)->Arg(40'000)->Arg(150'000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ContentBudget)->Arg(3'000)->Arg(15'000)->Arg(40'000)->Arg(150'000)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace
