// The web.fetch preflight as the agent meets it, through the whole dispatcher with the
// application's routing, beside the apps.launch preflight on the same path: an app name that
// passes its checks and is not installed ends at the preflight (the baseline), an endpoint the
// policy refuses ends at the same place, and a valid URL is bound, admitted, records its bound
// facts and is refused by the fetch's own look-up (a test network answers the name with a private
// address, so nothing leaves the machine). Report each as a ratio to the baseline. The admitted
// fetch stays under web.fetch's rolling rate of 30 admissions a minute.
//
// Needs the throwaway keyring session (as scripts/test.sh starts it):
//   dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null;
//     ORRIVEL_TEST_KEYRING=1 ORRIVEL_TEST_KEYRING_BUS=$DBUS_SESSION_BUS_ADDRESS ./bench_web_fetch_preflight'
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <stdlib.h>

#include "bench_support.h"
#include "bridge/endpoint_validation.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "producer_home.h"
#include "support/dispatch_producer.h"

namespace {

namespace fs = std::filesystem;
using namespace orrivel;


// A scratch HOME with the producer's identity and grant.
struct Bench : bench_support::ProducerHome {
  Bench() : ProducerHome("orrivel-bench-fetch") {
    TestNetwork net;
    net.hosts["example.com"] = {{*IpAddress::parse("10.0.0.5")}};
    net.ca_pem = "unused: no connection is made";
    set_test_network(std::move(net));
  }
  ~Bench() { set_test_network(std::nullopt); }
  // One call through the dispatcher with the application's routing; making the envelope stands
  // for the producer's work and is not timed. True when the call ended with `expected_kind`.
  bool timed_dispatch(benchmark::State& state, std::string_view tool, const nlohmann::json& args,
                      std::string_view expected_kind) {
    state.PauseTiming();
    auto call = producer->prepare(tool, args);
    state.ResumeTiming();
    if (!call) return false;
    call->ctx.routing = nullptr;
    auto outcome = local_tool_broker::dispatch_local_tool(call->ctx, call->envelope, call->now_ms);
    const auto* error = std::get_if<ErrorRecord>(&outcome);
    if (error && error->kind == expected_kind) return true;
    std::fprintf(stderr, "[bench] %s: %s\n", error ? error->kind.c_str() : "no error",
                 error ? error->message.c_str() : "");
    return false;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void run(benchmark::State& state, std::string_view tool, const nlohmann::json& args, std::string_view kind) {
  if (!bench().producer) {
    state.SkipWithError(bench().problem.c_str());
    return;
  }
  for (auto _ : state) {
    if (bench().timed_dispatch(state, tool, args, kind)) continue;
    state.SkipWithError("the call did not end as expected");
    break;
  }
}

void BM_AppsLaunchPreflightNotInstalled(benchmark::State& state) {
  run(state, "apps.launch", {{"name", "Firefox"}}, "not_found");
}

void BM_WebFetchPreflightRefusedEndpoint(benchmark::State& state) {
  run(state, "web.fetch", {{"url", "https://10.0.0.5/docs"}}, "url_forbidden");
}

void BM_WebFetchBoundAndAdmitted(benchmark::State& state) {
  run(state, "web.fetch", {{"url", "https://example.com/docs?page=2"}}, "dns_forbidden");
}

BENCHMARK(BM_AppsLaunchPreflightNotInstalled)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_WebFetchPreflightRefusedEndpoint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_WebFetchBoundAndAdmitted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(25);

}  // namespace
