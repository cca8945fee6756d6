// One cycle of the Teams poll loop over a page of 20 new owner messages (the GET, the parse, and
// for each message the fresh ledger read, the watermark's locked read-change-save, the scan, the
// binding and the router, which on this platform ends at the account credential) beside its
// baseline: the bare GET of the same page plus 20 bare durable writes of the configuration file,
// against a loopback HTTPS stand-in and the secret-tool stand-in in a temporary HOME. Report the
// ratio. Also html_to_plain_text over 0.1 to 1 MB of mail-like HTML: MB/s per size, whose
// flatness shows the growth is linear.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "bridge/channel_bridge.h"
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
const std::string kOwner = "bench-owner";

std::string owner_page() {
  nlohmann::json value = nlohmann::json::array();
  for (int i = 20; i-- > 0;)
    value.push_back({{"id", "m" + std::to_string(i)},
                     {"messageType", "message"},
                     {"createdDateTime", "2026-12-18T01:00:" + std::to_string(10 + i) + ".5Z"},
                     {"from", {{"user", {{"id", kOwner}}}}},
                     {"body", {{"contentType", "html"}, {"content", "<p>please summarise report " + std::to_string(i) + "</p>"}}}});
  return nlohmann::json{{"value", value}}.dump();
}

struct PollBench {
  PollBench() {
    ot::ServerOptions options;
    options.tls = &ca;
    options.names = {"graph.microsoft.test"};
    options.handler = [page = owner_page()](const ot::HttpRequest&) {
      return ot::HttpResponse{.headers = {{"Content-Type", "application/json"}}, .body = page};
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
  ~PollBench() { set_test_network(std::nullopt); }

  // Bound, with the watermark before every message of the page.
  void seed() {
    teams_remote::TeamsConfig config;
    config.enabled = true;
    config.selfChatId = kChat;
    config.ownerUserId = kOwner;
    config.bindingGeneration = std::string(32, 'b');
    config.lastSeen = "2026-12-18T00:00:00Z";
    for (int i = 0; i < 50; ++i) config.sentLedger.push_back("sent-" + std::to_string(i));
    if (!teams_remote::save_teams_config(config)) std::abort();
  }

  ot::TempHome home;
  ot::FakeSecretTool keyring;
  ot::TestCa ca;
  std::unique_ptr<ot::LoopbackServer> server;
  std::unique_ptr<ot::ScopedEnv> graph_url;
};

PollBench& poll_bench() {
  static PollBench b;
  return b;
}

double g_baseline_secs = 0;

using bench_support::manual_loop;

void BM_BareGetAnd20Writes(benchmark::State& state) {
  PollBench& b = poll_bench();
  b.seed();
  const std::filesystem::path path = teams_remote::teams_config_path().value();
  const std::string bytes = teams_remote::serialize_teams_config(teams_remote::load_config().value());
  g_baseline_secs = manual_loop(state, [] {}, [&] {
    auto page = mg::graph_get("/chats/" + kChat + "/messages?$top=20");
    if (!page) std::abort();
    benchmark::DoNotOptimize(page);
    for (int i = 0; i < 20; ++i)
      if (!channel_bridge::write_bridge_config(path, bytes)) std::abort();
  });
}

void BM_PollCycle20OwnerMessages(benchmark::State& state) {
  PollBench& b = poll_bench();
  const double secs = manual_loop(state, [&] { b.seed(); }, [] {
    auto run = teams_remote::run_teams_poll(1);
    if (!run || run->cycles != 1) std::abort();
  });
  if (teams_remote::load_config().value().lastSeen != "2026-12-18T01:00:29.5Z") std::abort();
  if (g_baseline_secs > 0) state.counters["ratio_to_bare"] = secs / g_baseline_secs;
}

// Paragraphs of a mail body with tags, entities and runs of white space.
std::string html_of(std::size_t bytes) {
  const std::string piece =
      "<div><p>Dear team,&nbsp;the <b>quarterly</b> figures &amp; notes are attached.</p>\n"
      "   <br>Best regards,&#39;Ada&#39; &lt;ada@example.org&gt;</div>\n";
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  out.resize(bytes);
  return out;
}

void BM_HtmlToPlainText(benchmark::State& state) {
  const std::string html = html_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(teams_remote::html_to_plain_text(html));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_HtmlToPlainTextAllOpenBrackets(benchmark::State& state) {
  const std::string html(static_cast<std::size_t>(state.range(0)), '<');
  for (auto _ : state) benchmark::DoNotOptimize(teams_remote::html_to_plain_text(html));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The baseline first, so that the ratio is known when the cycle reports.
BENCHMARK(BM_BareGetAnd20Writes)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_PollCycle20OwnerMessages)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_HtmlToPlainText)->Arg(100'000)->Arg(250'000)->Arg(500'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlToPlainTextAllOpenBrackets)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
