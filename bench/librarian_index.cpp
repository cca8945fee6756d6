// librarian.index through the whole dispatcher over 10,000 text files of about 5 KB (about
// 50 MB), beside the baseline of the same texts loaded into an FTS5 table of the same tokenizer
// in one transaction through the SQLite API, and the unchanged rerun, which reads no content.
// Each iteration of the full run starts from an empty index. The tool admits 10 calls per ten
// minutes, so each benchmark runs a fixed, small number of iterations.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   taskset -c 0,1 bash scripts/bench.sh librarian_index
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/librarian.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/sqlite.h"
#include "producer_home.h"
#include "bench_support.h"
#include "support/dispatch_producer.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;

constexpr int kFiles = 10000;

struct Fixture {
  Fixture() : home("orrivel-bench-librarian") {
    root = stdfs::canonical(home.home).string() + "/corpus";
    for (int i = 0; i < kFiles; ++i)
      orrivel::testing::write_file(root + "/d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".md",
                                   bench_support::librarian_corpus_text(i));
  }
  void drop_index() {
    std::error_code ec;
    for (const char* name : {"librarian.sqlite3", "librarian.sqlite3-wal", "librarian.sqlite3-shm"})
      stdfs::remove(home.home / ".orrivel-studio" / name, ec);
  }
  bench_support::ProducerHome home;
  std::string root;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool dispatched_index(std::uint64_t expect_indexed) {
  auto call = fixture().home.producer->prepare("librarian.index", {{"root", fixture().root}});
  if (!call) return false;
  auto outcome = orrivel::testing::DispatchProducer::run(*call);
  const auto* done = std::get_if<local_tool_broker::CompletedToolCall>(&outcome);
  if (!done) {
    const auto* error = std::get_if<ErrorRecord>(&outcome);
    std::fprintf(stderr, "[bench] librarian.index: %s\n", error ? error->message.c_str() : "proposal");
    return false;
  }
  return done->output["files_indexed"] == expect_indexed;
}

void BM_IndexDispatched10k(benchmark::State& state) {
  if (!fixture().home.producer) return state.SkipWithError(fixture().home.problem.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    fixture().drop_index();
    state.ResumeTiming();
    if (!dispatched_index(kFiles)) return state.SkipWithError("index run failed");
  }
}

void BM_IndexUnchangedRerun10k(benchmark::State& state) {
  if (!fixture().home.producer) return state.SkipWithError(fixture().home.problem.c_str());
  fixture().drop_index();
  if (!dispatched_index(kFiles)) return state.SkipWithError("first index run failed");
  for (auto _ : state)
    if (!dispatched_index(0)) return state.SkipWithError("rerun failed");
}

// The floor: the same texts read and put into one FTS5 table in one transaction.
void BM_Fts5BulkLoadBaseline10k(benchmark::State& state) {
  const stdfs::path db_path = fixture().home.home / "baseline.sqlite3";
  for (auto _ : state) {
    std::error_code ec;
    stdfs::remove(db_path, ec);
    auto db = sqlite::Connection::open(db_path);
    if (!db || !db->exec("CREATE VIRTUAL TABLE t USING fts5(content, display_name, tokenize = 'porter unicode61 "
                         "remove_diacritics 1')"))
      return state.SkipWithError("baseline schema");
    auto tx = sqlite::Transaction::begin(*db);
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = fixture().root + "/d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".md";
      if (!db->execute("INSERT INTO t (content, display_name) VALUES (?1, ?2)",
                       {sqlite::Value(orrivel::testing::read_file(path)), sqlite::Value("f" + std::to_string(i) + ".md")}))
        return state.SkipWithError("baseline insert");
    }
    if (!tx || !tx->commit()) return state.SkipWithError("baseline commit");
  }
}

}  // namespace

BENCHMARK(BM_Fts5BulkLoadBaseline10k)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexDispatched10k)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexUnchangedRerun10k)->Iterations(3)->Unit(benchmark::kMillisecond);
