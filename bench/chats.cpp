// chats_list, the start-up snapshot pass (writing the day's file, and keeping it on a later start
// of the same day) and the boot-time integrity check, on a store of 1,000 chats of 200 messages.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bridge/chats.h"
#include "lib/core/commands.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;

constexpr int kChats = 1000;
constexpr int kMessages = 200;
// Works out to 09:05 UTC on the day spelled out in day_file(), so the two must be changed
// together.
constexpr std::int64_t kMar7 = 1772874300;  // 2026-03-07T09:05:00Z

chats::Chat make_chat(int n) {
  chats::Chat c;
  c.id = chats::new_store_id();
  c.title = "Chat number " + std::to_string(n);
  c.createdAt = "2026-03-01T10:00:00Z";
  // The remainder keeps the day to one digit, which the literal zero before it needs: chat 0 gets
  // 2026-03-01, chat 6 gets 2026-03-07 and chat 7 starts again at 2026-03-01.
  c.updatedAt = "2026-03-0" + std::to_string(1 + n % 7) + "T10:00:00Z";
  for (int i = 0; i < kMessages; ++i) {
    chats::ChatMessage m;
    m.ts = "2026-03-01T10:00:00.000Z";
    if (i % 2 == 0) {
      m.role = "user";
      m.text = "Could you look at the quarterly numbers again and tell me what changed? " + std::to_string(i);
    } else {
      m.role = "assistant";
      m.text = std::string(380, 'w') + " done " + std::to_string(i);
      m.terminalState = "completed";
      // Only odd i reach this test, so it holds for 1, 11, 21 and so on up to 191: 20 of the 100
      // assistant messages carry steps.
      if (i % 10 == 1)
        m.steps = nlohmann::json::parse(
            R"([{"kind":"tool","name":"files.read","status":"ok"},{"kind":"tool","name":"web.fetch","status":"ok"}])");
    }
    c.messages.push_back(std::move(m));
  }
  return c;
}

// One temporary HOME with the store for the whole program, removed at exit.
struct Store {
  stdfs::path home;
  commands::CommandRegistry registry;
  std::size_t bytes = 0;

  Store() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-chats-XXXXXX").string();
    home = ::mkdtemp(tmpl.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    // Asked for only after HOME points at the temporary directory, so the chats are not written
    // under the caller's own home.
    const stdfs::path dir = *chats::chats_dir();
    for (int n = 0; n < kChats; ++n) {
      const chats::Chat c = make_chat(n);
      const std::string text = chats::encode_chat_pretty(c);
      bytes += text.size();
      std::ofstream(dir / (c.id + ".json"), std::ios::binary) << text;
    }
    register_chats_commands(registry);
  }
  ~Store() {
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the program.
    std::error_code ec;
    stdfs::remove_all(home, ec);
  }
  stdfs::path day_file() const { return home / ".orrivel-studio" / "chats-history" / "2026-03-07.json"; }
};

// Built on the first call and shared by the benchmarks. Each one calls this before its loop, so
// writing the 1,000 files is not timed.
Store& store() {
  static Store s;
  return s;
}

void BM_ChatsList(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto listed = s.registry.invoke("chats_list", nlohmann::json::object());
    if (!listed || listed->size() != kChats) state.SkipWithError("chats_list failed");
    benchmark::DoNotOptimize(listed);
  }
  state.counters["store_MB"] = static_cast<double>(s.bytes) / 1e6;
}

void BM_SnapshotPassWritesTheDay(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    // Removed while the clock is paused, so each timed pass finds no file for the day and has to
    // write it.
    stdfs::remove(s.day_file(), ec);
    state.ResumeTiming();
    if (!chats::snapshot_chats_history_at(kMar7)) state.SkipWithError("snapshot pass failed");
  }
  state.counters["snapshot_MB"] = static_cast<double>(stdfs::file_size(s.day_file())) / 1e6;
}

void BM_SnapshotPassKeepsTheDay(benchmark::State& state) {
  Store& s = store();
  // The writing benchmark leaves its last file behind. When a filter leaves that benchmark out,
  // the file is made here, before timing starts.
  if (!stdfs::exists(s.day_file()) && !chats::snapshot_chats_history_at(kMar7)) state.SkipWithError("setup failed");
  for (auto _ : state) {
    // One minute later, 09:06, is still the same day, so the pass meets the existing file.
    if (!chats::snapshot_chats_history_at(kMar7 + 60)) state.SkipWithError("snapshot pass failed");
  }
}

void BM_IntegrityCheck(benchmark::State& state) {
  Store& s = store();
  // Gives the check a store with a snapshot in it, whichever benchmarks ran before.
  if (!stdfs::exists(s.day_file()) && !chats::snapshot_chats_history_at(kMar7)) state.SkipWithError("setup failed");
  for (auto _ : state) {
    auto report = s.registry.invoke("chats_integrity_check", nlohmann::json::object());
    if (!report) state.SkipWithError("integrity check failed");
    benchmark::DoNotOptimize(report);
  }
}

BENCHMARK(BM_ChatsList)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SnapshotPassWritesTheDay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_SnapshotPassKeepsTheDay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_IntegrityCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
