// The e-mail-in switch-off (the purge of the mail conversations' history files under the history
// lock, then the configuration's save) over a history directory of 0, 100 and 1,000 files, one in
// ten a mail conversation, beside its baseline: a bare walk that lists the same directory and
// reads and parses every file, deleting nothing. The deleted files are put back, untimed, before
// each call. Report the ratio at each size and how each grows with the count.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <string>

#include "bench_support.h"
#include "bridge/channel_routing.h"
#include "bridge/email_remote.h"
#include "bridge/fsutil.h"
#include "support/temp_home.h"

namespace {

using namespace orrivel;
namespace cr = orrivel::channel_routing;
namespace ot = orrivel::testing;

std::string session_of(int i) {
  return i % 10 == 0 ? "email:thread:conv-" + std::to_string(i) : "telegram:" + std::to_string(i);
}

cr::ChannelHistoryFile history_of(int i) {
  cr::ChannelHistoryFile file;
  file.sessionId = session_of(i);
  for (int t = 0; t < 4; ++t)
    file.turns.push_back({t % 2 ? "ASSISTANT" : "USER", "turn " + std::to_string(t) + " of conversation " +
                                                            std::to_string(i),
                          1'700'000'000u + static_cast<std::uint64_t>(t)});
  return file;
}

struct DisableBench {
  ot::TempHome home;
  std::filesystem::path dir = cr::channel_history_dir().value();
  int seeded = -1;

  // Exactly `count` files, the mail ones among them present again.
  void seed(int count) {
    if (seeded != count) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      for (int i = 0; i < count; ++i)
        ot::write_file(cr::channel_history_path(session_of(i)).value(), cr::write_channel_history_file(history_of(i)));
      seeded = count;
      return;
    }
    for (int i = 0; i < count; i += 10)
      ot::write_file(cr::channel_history_path(session_of(i)).value(), cr::write_channel_history_file(history_of(i)));
  }
};

DisableBench& disable_bench() {
  static DisableBench b;
  return b;
}

std::map<std::int64_t, double> g_walk_secs;

using bench_support::manual_loop;

void BM_BareReadAndParseWalk(benchmark::State& state) {
  DisableBench& b = disable_bench();
  const int count = static_cast<int>(state.range(0));
  b.seed(count);
  std::size_t mail = 0;
  g_walk_secs[count] = manual_loop(state, [] {}, [&] {
    mail = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(b.dir, ec)) {
      if (entry.path().extension() != ".json") continue;
      auto bytes = fs::read_file_bounded(entry.path(), 4u << 20);
      if (!bytes) std::abort();
      auto file = cr::read_channel_history_file(*bytes);
      if (!file) std::abort();
      mail += file->sessionId.starts_with("email:");
    }
    benchmark::DoNotOptimize(mail);
  });
  if (mail != static_cast<std::size_t>((count + 9) / 10)) std::abort();
}

void BM_EmailInDisable(benchmark::State& state) {
  DisableBench& b = disable_bench();
  const int count = static_cast<int>(state.range(0));
  b.seed(count);
  const double secs = manual_loop(state, [&] { b.seed(count); }, [&] {
    if (!email_remote::email_in_disable()) std::abort();
  });
  // Every mail conversation went and every other one stayed.
  if (count > 0 && std::filesystem::exists(cr::channel_history_path(session_of(0)).value())) std::abort();
  if (count > 1 && !std::filesystem::exists(cr::channel_history_path(session_of(1)).value())) std::abort();
  if (g_walk_secs[count] > 0) state.counters["ratio_to_walk"] = secs / g_walk_secs[count];
}

// Each baseline first, so that the ratio is known when the switch-off reports.
BENCHMARK(BM_BareReadAndParseWalk)->Arg(0)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_EmailInDisable)->Arg(0)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_BareReadAndParseWalk)->Arg(100)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_EmailInDisable)->Arg(100)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_BareReadAndParseWalk)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_EmailInDisable)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
