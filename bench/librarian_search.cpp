// librarian.search through the whole dispatcher on an index of 10,000 files, beside the same
// statement through the SQLite API on the same file; and the purge that runs before every
// search apart, as it is (each distinct path classified once, under one scope) and as it was
// (every file and chunk row classified on its own), so the per-path change shows as a ratio.
// The tool admits 60 calls a minute per authority, so the dispatched run has a fixed, small
// number of iterations.
//
// Needs the throwaway keyring session the tests run in; scripts/bench.sh starts one:
//   taskset -c 0,1 bash scripts/bench.sh librarian_search
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bridge/files.h"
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
using Clock = std::chrono::steady_clock;

constexpr int kSearchFiles = 10000;
constexpr const char* kQuery = "harbour survey item 42";

struct SearchFixture {
  SearchFixture() : home("orrivel-bench-search") {
    if (!home.producer) return;
    root = stdfs::canonical(home.home).string() + "/corpus";
    for (int i = 0; i < kSearchFiles; ++i)
      orrivel::testing::write_file(root + "/d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".md",
                                   bench_support::librarian_corpus_text(i));
    auto report = librarian::check_index_root(root, {});
    if (!report) problem = "index: " + report.error().message;
  }
  bench_support::ProducerHome home;
  std::string root, problem;
};

SearchFixture& search_fixture() {
  static SearchFixture f;
  return f;
}

const char* search_skip_reason() {
  if (!search_fixture().home.producer) return search_fixture().home.problem.c_str();
  if (!search_fixture().problem.empty()) return search_fixture().problem.c_str();
  return nullptr;
}

double g_statement_mean = 0;
double g_purge_mean = 0;

void BM_SearchStatementBaseline10k(benchmark::State& state) {
  if (const char* why = search_skip_reason()) return state.SkipWithError(why);
  auto db = sqlite::Connection::open(search_fixture().home.home / ".orrivel-studio" / "librarian.sqlite3");
  if (!db) return state.SkipWithError("open index");
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto stmt = db->prepare(
        "SELECT files.path, files.size_bytes, files.mtime_unix, files.extension, bm25(files_fts) AS rank, "
        "snippet(files_fts, 0, '\u00ab', '\u00bb', '\u2026', 12) AS snippet FROM files_fts JOIN files ON files.id = "
        "files_fts.rowid WHERE files_fts MATCH ?1 ORDER BY rank ASC LIMIT ?2");
    if (!stmt || !stmt->bind_all({std::string("\"") + kQuery + "\"", std::int64_t{20}}))
      return state.SkipWithError("statement");
    int rows = 0;
    while (stmt->step().value_or(false)) ++rows;
    benchmark::DoNotOptimize(rows);
  }
  g_statement_mean = std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(state.iterations());
}

// Open, schema and purge, as every search begins.
void BM_PurgeAsBuilt10k(benchmark::State& state) {
  if (const char* why = search_skip_reason()) return state.SkipWithError(why);
  const auto path = librarian::librarian_db_path();
  if (!path) return state.SkipWithError("db path");
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto db = librarian::open_librarian_db(*path);
    if (!db || !librarian::init_librarian_schema(*db) || !librarian::purge_protected_index_rows(*db))
      return state.SkipWithError("purge");
  }
  g_purge_mean = std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(state.iterations());
  if (g_statement_mean > 0) state.counters["ratio_to_statement"] = g_purge_mean / g_statement_mean;
}

// The purge's classification as it was: every file and chunk row's path classified on its own,
// with no scope holding the home roots.
void BM_PurgeClassifyingEveryRow10k(benchmark::State& state) {
  if (const char* why = search_skip_reason()) return state.SkipWithError(why);
  const auto path = librarian::librarian_db_path();
  if (!path) return state.SkipWithError("db path");
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto db = librarian::open_librarian_db(*path);
    if (!db || !librarian::init_librarian_schema(*db)) return state.SkipWithError("open");
    int protected_rows = 0;
    for (const char* sql : {"SELECT id, path FROM files", "SELECT id, path FROM chunks"}) {
      auto stmt = db->prepare(sql);
      if (!stmt) return state.SkipWithError("scan");
      while (stmt->step().value_or(false))
        if (files::classify_credential_path(stmt->column_text(1))) ++protected_rows;
    }
    auto roots = db->prepare("SELECT path FROM indexed_roots");
    while (roots && roots->step().value_or(false))
      if (files::classify_credential_path(roots->column_text(0))) ++protected_rows;
    benchmark::DoNotOptimize(protected_rows);
  }
  const double mean = std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(state.iterations());
  if (g_statement_mean > 0) state.counters["ratio_to_statement"] = mean / g_statement_mean;
  if (g_purge_mean > 0) state.counters["ratio_to_purge_as_built"] = mean / g_purge_mean;
}

void BM_SearchDispatched10k(benchmark::State& state) {
  if (const char* why = search_skip_reason()) return state.SkipWithError(why);
  const auto t0 = Clock::now();
  for (auto _ : state) {
    auto call = search_fixture().home.producer->prepare("librarian.search", {{"query", kQuery}});
    if (!call) return state.SkipWithError("prepare");
    auto outcome = orrivel::testing::DispatchProducer::run(*call);
    const auto* done = std::get_if<local_tool_broker::CompletedToolCall>(&outcome);
    if (!done || done->output["hits"].empty()) return state.SkipWithError("search failed");
  }
  const double mean = std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(state.iterations());
  if (g_statement_mean > 0) state.counters["ratio_to_statement"] = mean / g_statement_mean;
  if (g_purge_mean > 0) state.counters["purge_share"] = g_purge_mean / mean;
}

}  // namespace

BENCHMARK(BM_SearchStatementBaseline10k)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PurgeAsBuilt10k)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PurgeClassifyingEveryRow10k)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchDispatched10k)->Iterations(20)->Unit(benchmark::kMillisecond);
