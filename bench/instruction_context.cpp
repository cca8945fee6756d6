// The job turn context as every governed turn builds it, with 50 user skills in the skills folder,
// for prompts of 20 to 4,000 words cycling 20 words (each distinct word is queried once, so the
// full-text query stays 20 terms), split into its three phases: the registry's open (and close),
// retrieval with assembly, and rendering. Beside it, in the same run, the floor of retrieval's
// database work: the same FTS5 query alone, prepared and stepped through the SQLite layer on an
// open connection. Counters: p50 and p95 in milliseconds of each phase, of the whole and of the
// query alone, the ratios of the whole's and of retrieval's p50 to the query's (flat across the
// prompt lengths), and the query's terms.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridge/instruction_retrieval.h"
#include "bridge/sqlite.h"
#include "bridge/turn_context.h"

namespace {

namespace stdfs = std::filesystem;
namespace retrieval = orrivel::instruction_retrieval;

constexpr int kSkills = 50;

struct ContextBenchHome {
  stdfs::path dir;
  ContextBenchHome() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    setenv("HOME", dir.c_str(), 1);
    unsetenv("ORRIVEL_VELM_ROUTING");
    const stdfs::path skills = dir / ".orrivel-studio" / "skills";
    for (int i = 0; i < kSkills; ++i) {
      const stdfs::path folder = skills / ("skill-" + std::to_string(i));
      stdfs::create_directories(folder);
      std::ofstream out(folder / "SKILL.md");
      out << "---\nname: skill-" << i << "\n---\n\n";
      for (int line = 0; line < 40; ++line)
        out << "A line of guidance for the report skill " << i << ", number " << line << ".\n";
    }
    // The first open writes every row; the measured ones find them current.
    (void)orrivel::instruction_registry::open_instruction_registry();
  }
  ~ContextBenchHome() { stdfs::remove_all(dir); }
};

std::string prompt_of(int words) {
  static const char* kWords[] = {"please", "summarise", "the",    "quarterly", "report", "and",   "list",
                                 "every",  "guidance", "line",   "for",       "my",     "team",  "files",
                                 "with",   "notes",    "about",  "skill",     "number", "today"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[i % 20];
  }
  return out;
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

// The lexical statement of retrieval, alone: prepared, bound and stepped to its 96-row limit.
bool fts_query_alone(orrivel::sqlite::Connection& db, const std::string& query) {
  auto stmt = db.prepare(
      "SELECT r.instruction_id, bm25(instruction_fts), r.content_hash, r.trust, r.scope FROM instruction_fts "
      "JOIN instruction_records r ON r.row_id = instruction_fts.rowid WHERE instruction_fts MATCH ?1 "
      "ORDER BY bm25(instruction_fts) ASC, r.instruction_id ASC LIMIT ?2");
  if (!stmt || !stmt->bind(1, query) || !stmt->bind(2, std::int64_t{96})) return false;
  while (true) {
    auto row = stmt->step();
    if (!row) return false;
    if (!*row) return true;
    benchmark::DoNotOptimize(stmt->column_text(0));
  }
}

void BM_JobTurnContextWith50Skills(benchmark::State& state) {
  ContextBenchHome home;
  const std::string prompt = prompt_of(static_cast<int>(state.range(0)));
  const std::string query = retrieval::lexical_query_text(prompt);
  auto db = orrivel::sqlite::Connection::open(home.dir / ".orrivel-studio" / "instructions.sqlite3");
  if (!db) {
    state.SkipWithError("the fixture database did not open");
    return;
  }
  std::vector<double> opens, retrievals, renders, totals, queries;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto opened = orrivel::instruction_registry::open_instruction_registry();
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      break;
    }
    std::optional<orrivel::instruction_registry::InstructionRegistry> registry(std::move(*opened));
    const auto t1 = std::chrono::steady_clock::now();
    auto assembled = retrieval::assemble_system_context(prompt, *registry, retrieval::ContextBudgets{}, std::nullopt);
    if (!assembled) {
      state.SkipWithError(retrieval::fmt_context_error(assembled.error()).c_str());
      break;
    }
    const auto t2 = std::chrono::steady_clock::now();
    assembled->mode = retrieval::kExternalRetrieval;
    auto rendered = orrivel::turn_context::render_turn_context_headers(std::move(*assembled), std::nullopt);
    benchmark::DoNotOptimize(rendered.contextHash);
    const auto t3 = std::chrono::steady_clock::now();
    registry.reset();  // the close belongs to the open's share
    const auto t4 = std::chrono::steady_clock::now();
    if (!fts_query_alone(*db, query)) {
      state.SkipWithError("the query alone failed");
      break;
    }
    const auto t5 = std::chrono::steady_clock::now();
    opens.push_back(ms_between(t0, t1) + ms_between(t3, t4));
    retrievals.push_back(ms_between(t1, t2));
    renders.push_back(ms_between(t2, t3));
    totals.push_back(ms_between(t0, t4));
    queries.push_back(ms_between(t4, t5));
  }
  if (totals.empty()) return;
  auto report = [&](const char* name, const std::vector<double>& values) {
    state.counters[std::string(name) + "_p50_ms"] = percentile(values, 0.5);
    state.counters[std::string(name) + "_p95_ms"] = percentile(values, 0.95);
  };
  report("open", opens);
  report("retrieval", retrievals);
  report("render", renders);
  report("total", totals);
  report("fts_alone", queries);
  state.counters["total_to_fts_p50"] = percentile(totals, 0.5) / percentile(queries, 0.5);
  state.counters["retrieval_to_fts_p50"] = percentile(retrievals, 0.5) / percentile(queries, 0.5);
  std::size_t terms = query.empty() ? 0 : 1;
  for (std::size_t at = query.find(" OR "); at != std::string::npos; at = query.find(" OR ", at + 1)) ++terms;
  state.counters["query_terms"] = static_cast<double>(terms);
  state.counters["prompt_words"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_JobTurnContextWith50Skills)
    ->Arg(20)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(200);

}  // namespace
