// channels.send to an authored adapter through the whole dispatcher (policy, ledger admission and
// receipt, host pin, the channel operation's thread, effect gate, spec and state loads with the
// spec's full validation, the `secret-tool` credential lookup, sender rule, template fills, one
// POST under a lease) beside `curl` posting the same body with the same headers to the same
// loopback HTTPS endpoint (the baseline: report the ratio).
//
// The tool's rolling rate admits 20 sends a minute per HOME, so every batch of 20 calls gets a
// fresh HOME, made untimed. Needs the throwaway keyring session the tests run in;
// scripts/bench.sh starts one:
//   bash scripts/bench.sh channels_send
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "bridge/channel_adapters.h"
#include "bridge/endpoint_validation.h"
#include "bridge/keyring.h"
#include "bridge/process.h"
#include "producer_home.h"
#include "support/loopback_server.h"

namespace {

using namespace orrivel;

constexpr int kCalls = 40;
constexpr int kBatch = 20;
const std::string kId = "bench-send";
const std::string kCredential = "bench-adapter-token";
const std::string kText = "the build finished";
const std::string kBody = R"({"chat":"room-1","text":"the build finished"})";

struct Endpoint {
  Endpoint() {
    testing::ServerOptions options;
    options.tls = &ca;
    options.names = {"adapter.example"};
    options.handler = [](const testing::HttpRequest&) { return testing::HttpResponse{.body = R"({"ok":true})"}; };
    server = std::make_unique<testing::LoopbackServer>(std::move(options));
    TestNetwork net;
    net.hosts["adapter.example"] = {{*IpAddress::parse("192.0.2.61")}};
    net.ca_pem = ca.cert_pem();
    set_test_network(std::move(net));
  }
  ~Endpoint() { set_test_network(std::nullopt); }

  std::string url(const std::string& target) const {
    return "https://adapter.example:" + std::to_string(server->port()) + target;
  }

  testing::TestCa ca;
  std::unique_ptr<testing::LoopbackServer> server;
};

Endpoint& endpoint() {
  static Endpoint e;
  return e;
}


// The adapter under the current HOME, bound to room-1, its credential in the throwaway keyring.
bool seed_adapter() {
  channel_adapters::AdapterSpec spec;
  spec.id = kId;
  spec.displayName = "Bench Chat";
  spec.send = {.method = channel_adapters::AdapterMethod::POST,
               .url = endpoint().url("/send/{conversation}"),
               .headers = {{"Authorization", "Bearer {credential}"}},
               .body = R"({"chat":"{conversation}","text":{text}})"};
  channel_adapters::AdapterState state;
  state.enabled = true;
  state.ownerConversation = "room-1";
  state.ownerSender = "owner";
  const auto dir = channel_adapters::adapters_dir();
  if (!dir) return false;
  std::filesystem::create_directories(*dir);
  std::ofstream(*dir / (kId + ".json")) << channel_adapters::write_adapter_spec(spec);
  std::ofstream(*dir / (kId + ".state.json")) << channel_adapters::write_adapter_state(state);
  return keyring_store(channel_adapters::adapter_credential_service(kId), channel_adapters::kAdapterCredentialAccount,
                       kCredential)
      .has_value();
}

double curl_seconds = 0;  // per POST by curl: the baseline

void BM_CurlSamePost(benchmark::State& state) {
  process::RunOptions options;
  options.argv = {"curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", endpoint().ca.cert_file().string(),
                  "--resolve", endpoint().server->resolve_entry(), "-X", "POST",
                  "-H", "Authorization: Bearer " + kCredential, "-H", "Content-Type: application/json",
                  "--data-binary", kBody, endpoint().url("/send/room-1")};
  options.inherit_env = true;
  const double mean = bench_support::manual_loop(state, [] {}, [&] {
    auto run = process::run(options);
    if (!run || run->exit_code != 0) state.SkipWithError("curl failed");
  });
  curl_seconds = mean;
  state.counters["mean_ms"] = mean * 1e3;
}

void BM_ChannelsSendDispatch(benchmark::State& state) {
  bench_support::RenewedProducerHome homes("orrivel-bench-channels-send", kBatch, seed_adapter);
  double total = 0;
  for (auto _ : state) {
    bench_support::ProducerHome* home = homes.next(state);
    if (!home) return;
    const auto seconds = bench_support::timed_dispatch(state, *home->producer, "channels.send",
                                                       {{"channelId", kId}, {"text", kText}}, "channels.send failed");
    if (!seconds) return;
    state.SetIterationTime(*seconds);
    total += *seconds;
  }
  if (bench_support::throwaway_keyring())
    static_cast<void>(
        keyring_delete(channel_adapters::adapter_credential_service(kId), channel_adapters::kAdapterCredentialAccount));
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["mean_ms"] = mean * 1e3;
  if (curl_seconds > 0) state.counters["ratio_to_curl"] = mean / curl_seconds;
}

BENCHMARK(BM_CurlSamePost)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kBatch);
BENCHMARK(BM_ChannelsSendDispatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kCalls);

}  // namespace
