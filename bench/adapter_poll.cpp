// One poll cycle of an authored adapter whose answer holds 20 messages from strangers without a
// code while a code is outstanding, so 20 pairing replies (the receive request, the parse, and
// per message the decision and a reply through the send block: the spec read again, the
// credential from the keyring, the request; then the state written) beside its baseline: 21 bare
// pinned requests to the same loopback HTTPS stand-in (one GET of the poll, 20 POSTs of a reply)
// under one lease, with no spec, state or credential read. Both run in the throwaway keyring
// session, whose keyring holds the credential. Report the ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "bridge/channel_adapters.h"
#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/keyring.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {

using namespace orrivel;
namespace ca = orrivel::channel_adapters;
namespace ot = orrivel::testing;

constexpr std::string_view kAdapter = "bench-poll";
constexpr int kMessages = 20;
const std::string kCredentialService = ca::adapter_credential_service(kAdapter);

std::string stranger_answer() {
  nlohmann::json messages = nlohmann::json::array();
  for (int i = 1; i <= kMessages; ++i)
    messages.push_back({{"id", "m" + std::to_string(i)}, {"from", "s" + std::to_string(i)}, {"text", "hello there"}});
  return nlohmann::json{{"messages", messages}}.dump();
}

struct AdapterPollBench {
  AdapterPollBench() {
    ot::ServerOptions options;
    options.tls = &ca_cert;
    options.names = {"chat.example.test"};
    options.handler = [this, answer = stranger_answer()](const ot::HttpRequest& request) {
      if (request.method == "POST") {
        sends.fetch_add(1);
        return ot::HttpResponse{.headers = {{"Content-Type", "application/json"}}, .body = "{}"};
      }
      return ot::HttpResponse{.headers = {{"Content-Type", "application/json"}}, .body = answer};
    };
    server = std::make_unique<ot::LoopbackServer>(std::move(options));
    TestNetwork net;
    net.hosts["chat.example.test"] = {{*IpAddress::parse("192.0.2.40")}};
    net.ca_pem = ca_cert.cert_pem();
    set_test_network(std::move(net));
    release_halt();
    origin = "https://chat.example.test:" + std::to_string(server->port());

    ca::AdapterSpec spec;
    spec.id = std::string(kAdapter);
    spec.displayName = "Bench";
    spec.send = {.method = ca::AdapterMethod::POST,
                 .url = origin + "/send/{conversation}",
                 .headers = {{"Authorization", "Bearer {credential}"}},
                 .body = R"({"text":{text}})"};
    spec.receive = ca::ReceiveSpec{.url = origin + "/poll?after={cursor}",
                                   .headers = {{"Authorization", "Bearer {credential}"}},
                                   .messagesPath = "messages",
                                   .textPath = "text",
                                   .senderPath = "from",
                                   .idPath = "id"};
    seed();
    ot::write_file(home.state_dir() / "channel-adapters" / (std::string(kAdapter) + ".json"),
                   ca::write_adapter_spec(spec));
    if (!keyring_store(kCredentialService, ca::kAdapterCredentialAccount, "bench-token")) std::abort();
  }
  ~AdapterPollBench() {
    (void)keyring_delete(kCredentialService, ca::kAdapterCredentialAccount);
    set_test_network(std::nullopt);
  }

  // A code outstanding, fresh, and no cursor: every message gets the no-code reply.
  static void seed() {
    ca::AdapterState state;
    state.enabled = true;
    state.pairingCode = "042042";
    state.pairingCodeIssuedAt = now_ms();
    if (!ca::save_adapter_state(kAdapter, state)) std::abort();
  }

  ot::TempHome home;
  ot::TestCa ca_cert;
  std::unique_ptr<ot::LoopbackServer> server;
  std::string origin;
  std::atomic<int> sends{0};
};

const OutboundLimits& bench_adapter_limits() {
  static const OutboundLimits limits{.timeout = std::chrono::seconds(20),
                                     .max_request_body = 1'048'576,
                                     .max_response_body = 1'048'576,
                                     .max_header_bytes = 32'768,
                                     .max_request_headers = 32,
                                     .max_response_headers = 64,
                                     .max_redirects = 0};
  return limits;
}

double g_bare_secs = 0;

using bench_support::manual_loop;

void BM_Bare21PinnedRequests(benchmark::State& state) {
  if (!bench_support::throwaway_keyring()) {
    state.SkipWithError(bench_support::kNeedsThrowawayKeyring);
    return;
  }
  AdapterPollBench b;
  const HeaderList auth = {{"Authorization", "Bearer bench-token"}};
  g_bare_secs = manual_loop(state, [] {}, [&] {
    OutboundLease lease = acquire_outbound_lease().value();
    OutboundRequest poll{.url = b.origin + "/poll?after=", .headers = auth};
    if (!send_with_total_deadline(std::move(poll), bench_adapter_limits(), lease)) std::abort();
    for (int i = 1; i <= kMessages; ++i) {
      OutboundRequest reply =
          json_request(b.origin + "/send/s" + std::to_string(i), auth,
                       R"({"text":"Send me the pairing code to link this conversation."})");
      reply.method = OutboundMethod::post;
      if (!send_with_total_deadline(std::move(reply), bench_adapter_limits(), lease)) std::abort();
    }
  });
}

void BM_PollCycle20NoCodeReplies(benchmark::State& state) {
  if (!bench_support::throwaway_keyring()) {
    state.SkipWithError(bench_support::kNeedsThrowawayKeyring);
    return;
  }
  AdapterPollBench b;
  std::int64_t cycles = 0;
  const double secs = manual_loop(state, [] { AdapterPollBench::seed(); }, [&] {
    if (!ca::poll_adapter_cycle(kAdapter)) std::abort();
    ++cycles;
  });
  if (b.sends.load() != kMessages * cycles) std::abort();
  if (g_bare_secs > 0) state.counters["ratio_to_bare"] = secs / g_bare_secs;
}

// The baseline first, so that the ratio is known when the cycle reports.
BENCHMARK(BM_Bare21PinnedRequests)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_PollCycle20NoCodeReplies)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
