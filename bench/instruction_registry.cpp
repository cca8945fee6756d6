// The instruction registry's open as every governed turn runs it, in the steady state (every row
// already current), with 50 user skills in the skills folder, beside its floor measured in the same
// run: the same 50 SKILL.md files read and hashed and the same 70 lookups on a bare SQLite
// connection opened afresh. Counters: p50 and p95 in milliseconds of both, the ratio of the two
// p50s, and the rows the measured opens wrote (0 in the steady state).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bridge/fsutil.h"
#include "bridge/instruction_registry.h"
#include "bridge/secure_random.h"
#include "bridge/sqlite.h"

namespace {

namespace stdfs = std::filesystem;
namespace registry = orrivel::instruction_registry;

constexpr int kSkills = 50;

struct BenchHome {
  stdfs::path dir;
  std::vector<stdfs::path> skill_files;
  std::vector<std::string> ids;
  BenchHome() {
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    setenv("HOME", dir.c_str(), 1);
    const stdfs::path skills = dir / ".orrivel-studio" / "skills";
    for (int i = 0; i < kSkills; ++i) {
      const stdfs::path folder = skills / ("skill-" + std::to_string(i));
      stdfs::create_directories(folder);
      std::ofstream out(folder / "SKILL.md");
      out << "---\nname: skill-" << i << "\n---\n\n";
      for (int line = 0; line < 40; ++line) out << "A line of guidance for skill " << i << ", number " << line << ".\n";
      skill_files.push_back(folder / "SKILL.md");
    }
    auto opened = registry::open_instruction_registry();
    if (opened)
      for (const auto& r : opened->records) ids.push_back(r.instruction_id);
  }
  ~BenchHome() { stdfs::remove_all(dir); }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * p))];
}

// What no open can avoid: the files read and hashed, one connection, one lookup per record.
bool floor_work(const BenchHome& home) {
  for (const auto& file : home.skill_files) {
    auto bytes = orrivel::fs::read_file_bounded(file, registry::kMaxSkillFileBytes);
    if (!bytes) return false;
    benchmark::DoNotOptimize(orrivel::sha256_hex(*bytes));
  }
  auto db = orrivel::sqlite::Connection::open(home.dir / ".orrivel-studio" / "instructions.sqlite3");
  if (!db) return false;
  for (const auto& id : home.ids) {
    auto stmt = db->prepare("SELECT content_hash, embedding_model FROM instruction_records WHERE instruction_id = ?1");
    if (!stmt || !stmt->bind(1, id)) return false;
    auto row = stmt->step();
    if (!row || !*row) return false;
    benchmark::DoNotOptimize(stmt->column_text(0));
  }
  return true;
}

void BM_SteadyStateOpenWith50Skills(benchmark::State& state) {
  BenchHome home;
  if (home.ids.size() != 20 + kSkills) {
    state.SkipWithError("the fixture registry did not open with 70 records");
    return;
  }
  std::vector<double> opens, floors;
  std::size_t written = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      // Closing the connection at the end of the block is part of every turn's cost.
      auto opened = registry::open_instruction_registry();
      if (!opened) {
        state.SkipWithError(opened.error().message.c_str());
        break;
      }
      written += opened->rows_written;
    }
    opens.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    if (!floor_work(home)) {
      state.SkipWithError("the floor's reads failed");
      break;
    }
    floors.push_back(ms_since(t0));
  }
  if (opens.empty() || floors.empty()) return;
  state.counters["open_p50_ms"] = percentile(opens, 0.5);
  state.counters["open_p95_ms"] = percentile(opens, 0.95);
  state.counters["floor_p50_ms"] = percentile(floors, 0.5);
  state.counters["floor_p95_ms"] = percentile(floors, 0.95);
  state.counters["open_floor_ratio_p50"] = percentile(opens, 0.5) / percentile(floors, 0.5);
  state.counters["rows_written"] = static_cast<double>(written);
}
BENCHMARK(BM_SteadyStateOpenWith50Skills)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace
