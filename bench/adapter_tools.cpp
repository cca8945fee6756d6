// channels.adapter.save followed by channels.adapter.remove of the same new adapter, as the agent
// calls them through the whole dispatcher, beside the two executors called alone, with 0, 8 and
// 15 other adapters' specs present (the save lists them to enforce the limit of 16). One
// iteration is one pair. Reported: mean milliseconds per pair, the ratio of the dispatched pair to
// the executors' pair with as many adapters, and each pair's growth over the pair without other
// adapters. Each tool's rolling rate admits six calls a minute per HOME, so every six dispatched
// pairs get a fresh HOME, made untimed.
//
// Needs the throwaway keyring session the tests run in (the save reads the new adapter's
// credential back, the removal deletes it); scripts/bench.sh starts one:
//   bash scripts/bench.sh adapter_tools
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bridge/channel_adapters.h"
#include "bridge/channels.h"
#include "bridge/fsutil.h"
#include "producer_home.h"

namespace {

using namespace orrivel;

constexpr int kPairs = 24;
constexpr int kPairsPerHome = 6;

std::map<int, double> executor_seconds;
std::map<int, double> dispatched_seconds;

nlohmann::json bench_spec(const std::string& id) {
  return {{"id", id},
          {"displayName", "Bench " + id},
          {"send",
           {{"method", "POST"},
            {"url", "https://chat.example.org/rooms/{conversation}/send"},
            {"headers", nlohmann::json::array({nlohmann::json::array({"Authorization", "Bearer {credential}"})})},
            {"body", R"({"body":{text}})"}}},
          {"receive",
           {{"url", "https://chat.example.org/rooms/{conversation}/poll?since={cursor}"},
            {"headers", nlohmann::json::array({nlohmann::json::array({"Authorization", "Bearer {credential}"})})},
            {"messagesPath", "messages"},
            {"textPath", "text"},
            {"senderPath", "sender.id"},
            {"idPath", "id"}}}};
}

// `count` other adapters' specs under the current HOME, as the save tool writes them.
bool seed_adapters(int count) {
  const auto dir = channel_adapters::adapters_dir();
  if (!dir) return false;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec || fs::ensure_private_dir(*dir)) return false;
  for (int i = 0; i < count; ++i) {
    auto spec = channel_adapters::adapter_spec_from_value(bench_spec("present-" + std::to_string(i)));
    if (!spec || !fs::write_durable(*dir / (spec->id + ".json"), channel_adapters::write_adapter_spec(*spec)))
      return false;
  }
  return true;
}

const nlohmann::json kSaveArgs = {{"spec", bench_spec("bench-new")}};
const nlohmann::json kRemoveArgs = {{"channelId", "bench-new"}};

void record(benchmark::State& state, int count, double mean, std::map<int, double>& own) {
  own[count] = mean;
  state.counters["mean_ms"] = mean * 1e3;
  if (count > 0 && own[0] > 0) state.counters["growth_over_none"] = mean / own[0];
}

void BM_ExecutorsAlone(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  bench_support::ProducerHome home("orrivel-bench-adapter-tools");
  if (!home.producer) return state.SkipWithError(home.problem.c_str());
  if (!seed_adapters(count)) return state.SkipWithError("seeding the adapters failed");
  auto prepared = home.producer->prepare("channels.list", nlohmann::json::object());
  if (!prepared) return state.SkipWithError(prepared.error().message.c_str());
  const local_tool_host::HostPin pin = prepared->ctx.hostPin;
  const nlohmann::json& spec = kSaveArgs["spec"];
  const double mean = bench_support::manual_loop(
      state, [] {},
      [&] {
        auto saved = channels::channels_adapter_save_tool(pin, spec);
        if (!saved) return state.SkipWithError(saved.error().message.c_str());
        auto removed = channels::channels_adapter_remove_tool(pin, "bench-new");
        if (!removed || !(*removed)["removed"].get<bool>()) return state.SkipWithError("the removal failed");
      });
  record(state, count, mean, executor_seconds);
}

void BM_DispatchedPair(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  bench_support::RenewedProducerHome homes("orrivel-bench-adapter-tools", kPairsPerHome,
                                           [count] { return seed_adapters(count); });
  double total = 0;
  for (auto _ : state) {
    bench_support::ProducerHome* home = homes.next(state);
    if (!home) return;
    const auto saved =
        bench_support::timed_dispatch(state, *home->producer, "channels.adapter.save", kSaveArgs, "the save failed");
    if (!saved) return;
    const auto removed = bench_support::timed_dispatch(state, *home->producer, "channels.adapter.remove", kRemoveArgs,
                                                       "the removal failed");
    if (!removed) return;
    state.SetIterationTime(*saved + *removed);
    total += *saved + *removed;
  }
  const double mean = total / static_cast<double>(state.iterations());
  record(state, count, mean, dispatched_seconds);
  if (executor_seconds[count] > 0) state.counters["ratio_to_executors"] = mean / executor_seconds[count];
}

BENCHMARK(BM_ExecutorsAlone)
    ->Arg(0)
    ->Arg(8)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kPairs);
BENCHMARK(BM_DispatchedPair)
    ->Arg(0)
    ->Arg(8)
    ->Arg(15)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kPairs);

}  // namespace
