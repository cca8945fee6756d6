// channels.list as the agent calls it, through the whole dispatcher, with 0, 4 and 16 authored
// adapters (each with its credential in the keyring), beside the work its adapters cost when done
// bare: as many `secret-tool lookup` runs and spec loads. The list itself also reads the four
// bridges' files and asks the keyring for the Microsoft tokens twice, which the bare run leaves
// out. Reported: mean milliseconds per call, the ratio of each list to the bare work of the same
// size, and each list's growth over the list without adapters. The tool's rolling rate admits
// 60 calls a minute per HOME, so every batch of 20 calls gets a fresh HOME, made untimed.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   bash scripts/bench.sh channels_list
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/channel_adapters.h"
#include "bridge/keyring.h"
#include "bridge/process.h"
#include "producer_home.h"

namespace {

using namespace orrivel;

constexpr int kCalls = 40;
constexpr int kBatch = 20;

std::map<int, double> bare_seconds;
std::map<int, double> listed_seconds;

std::string adapter_id(int i) { return "bench-" + std::to_string(i); }

// N adapters' specs under the current HOME, and their credentials in the throwaway keyring.
bool seed_adapters(int count) {
  for (int i = 0; i < count; ++i) {
    channel_adapters::AdapterSpec spec;
    spec.id = adapter_id(i);
    spec.displayName = "Bench " + std::to_string(i);
    spec.send = {.method = channel_adapters::AdapterMethod::POST,
                 .url = "https://chat.example.org/rooms/{conversation}/send",
                 .headers = {{"Authorization", "Bearer {credential}"}},
                 .body = R"({"body":{text}})"};
    spec.receive =
        channel_adapters::ReceiveSpec{.url = "https://chat.example.org/rooms/{conversation}/poll?since={cursor}",
                                      .headers = {{"Authorization", "Bearer {credential}"}},
                                      .messagesPath = "messages",
                                      .textPath = "text",
                                      .senderPath = "sender.id",
                                      .idPath = "id"};
    const auto dir = channel_adapters::adapters_dir();
    if (!dir) return false;
    std::filesystem::create_directories(*dir);
    std::ofstream(*dir / (spec.id + ".json")) << channel_adapters::write_adapter_spec(spec);
    const std::string service = channel_adapters::adapter_credential_service(spec.id);
    if (!keyring_store(service, channel_adapters::kAdapterCredentialAccount, "bench-token")) return false;
  }
  return true;
}

void clear_credentials(int count) {
  for (int i = 0; i < count; ++i)
    static_cast<void>(keyring_delete(channel_adapters::adapter_credential_service(adapter_id(i)),
                                     channel_adapters::kAdapterCredentialAccount));
}

void BM_BareAdapterWork(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  bench_support::ProducerHome home("orrivel-bench-channels-list");
  if (!home.producer) return state.SkipWithError(home.problem.c_str());
  if (!seed_adapters(count)) return state.SkipWithError("seeding the adapters failed");
  const double mean = bench_support::manual_loop(
      state, [] {},
      [&] {
        for (int i = 0; i < count; ++i) {
          process::RunOptions lookup;
          lookup.argv = {"secret-tool", "lookup",
                         "service",     channel_adapters::adapter_credential_service(adapter_id(i)),
                         "account",     std::string(channel_adapters::kAdapterCredentialAccount)};
          lookup.inherit_env = true;  // the session bus of the keyring
          lookup.stdout_capture.head = 4096;
          auto ran = process::run(lookup);
          if (!ran || ran->exit_code != 0) return state.SkipWithError("secret-tool lookup failed");
          auto spec = channel_adapters::load_adapter_spec(adapter_id(i));
          if (!spec) return state.SkipWithError(spec.error().message.c_str());
          benchmark::DoNotOptimize(spec);
        }
      });
  clear_credentials(count);
  bare_seconds[count] = mean;
  state.counters["mean_ms"] = mean * 1e3;
}

void BM_ListDispatched(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  bench_support::RenewedProducerHome homes("orrivel-bench-channels-list", kBatch, [count] {
    clear_credentials(count);
    return seed_adapters(count);
  });
  double total = 0;
  for (auto _ : state) {
    bench_support::ProducerHome* home = homes.next(state);
    if (!home) return;
    const auto seconds = bench_support::timed_dispatch(state, *home->producer, "channels.list",
                                                       nlohmann::json::object(), "channels.list failed");
    if (!seconds) return;
    state.SetIterationTime(*seconds);
    total += *seconds;
  }
  clear_credentials(count);
  const double mean = total / static_cast<double>(state.iterations());
  listed_seconds[count] = mean;
  state.counters["mean_ms"] = mean * 1e3;
  if (bare_seconds[count] > 0) state.counters["ratio_to_bare"] = mean / bare_seconds[count];
  if (count > 0 && listed_seconds[0] > 0) state.counters["growth_over_none"] = mean / listed_seconds[0];
}

BENCHMARK(BM_BareAdapterWork)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kCalls);
BENCHMARK(BM_ListDispatched)
    ->Arg(0)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kCalls);

}  // namespace
