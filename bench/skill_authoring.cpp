// skills_list over 10, 100 and 1,000 authored skills with 4 KiB sources, beside a bare loop that
// reads the same three files of every skill, so the figure is the listing's cost over plain I/O.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bridge/skill_authoring.h"

namespace {

namespace stdfs = std::filesystem;
using namespace orrivel;

// One temporary HOME for the whole program, with one skills directory per store size.
struct Stores {
  stdfs::path root;
  // Keyed by the number of skills. The benchmarks look up their Arg here with at(), which throws
  // for a size the constructor did not build.
  std::map<int, stdfs::path> by_size;

  Stores() {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    std::string tmpl = (stdfs::temp_directory_path() / "orrivel-bench-skills-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (int size : {10, 100, 1000}) {
      const stdfs::path skills = root / std::to_string(size);
      for (int i = 0; i < size; ++i) {
        // The large base keeps every id the same length: i = 7 gives sk_100000000007 and i = 999
        // gives sk_100000000999.
        const stdfs::path dir = skills / ("sk_" + std::to_string(100000000000 + i));
        stdfs::create_directories(dir);
        const std::string id = dir.filename().string();
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement. createdAt wraps within 1,000 seconds and does not follow id order: i = 142
        // gives 1700000994, i = 143 gives 1700000001. No two skills of a store share a value, as 7
        // and 1000 have no common factor.
        std::ofstream(dir / "spec.json")
            << "{\n  \"id\": \"" << id << "\",\n  \"name\": \"Skill " << i
            << "\",\n  \"description\": \"does a thing\",\n  \"problemStatement\": \"\",\n  \"language\": "
               "\"python\",\n  \"inputSchema\": {\"type\": \"object\"},\n  \"outputSchema\": null,\n  \"tags\": [],\n"
               "  \"createdAt\": "
            << 1700000000 + i * 7 % 1000 << ",\n  \"createdBy\": \"agent\"\n}";
        std::ofstream(dir / "state.json")
            << "{\n  \"id\": \"" << id
            << "\",\n  \"status\": \"ready\",\n  \"sourcePath\": \"source.py\",\n  \"smokePassed\": true,\n"
               "  \"smokeError\": null,\n  \"runCount\": 0,\n  \"successCount\": 0,\n  \"lastRunAt\": null,\n"
               "  \"shareWithCommunity\": false,\n  \"submittedAt\": null,\n  \"updatedAt\": 1700000000\n}";
        std::ofstream(dir / "source.py") << std::string(4096, 'x');
      }
      by_size[size] = skills;
    }
  }
  ~Stores() {
    // The error_code overload reports a failed removal through ec, so the destructor does not
    // throw for it.
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
};

// Built on the first call and shared by both benchmarks; the static's destructor removes the tree
// at normal program exit.
Stores& stores() {
  static Stores s;
  return s;
}

// A file that cannot be opened yields an empty string, not an error.
std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_SkillsList(benchmark::State& state) {
  // Looked up before the loop, so writing the stores on first use is not timed.
  const stdfs::path& skills = stores().by_size.at(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = skill_authoring::list_authored_skills(skills);
    if (!list || list->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
  // Items are skills, so the rates of different store sizes compare directly: 5 iterations over
  // 100 skills count as 500.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The baseline: the same directory walk and the same three reads per skill, nothing parsed.
void BM_BareReadLoop(benchmark::State& state) {
  const stdfs::path& skills = stores().by_size.at(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Summing the sizes gives the reads a result that DoNotOptimize can keep alive.
    std::size_t bytes = 0;
    for (const auto& entry : stdfs::directory_iterator(skills))
      for (const char* name : {"spec.json", "state.json", "source.py"}) bytes += slurp(entry.path() / name).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each Arg must be one of the sizes the Stores constructor builds.
BENCHMARK(BM_SkillsList)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareReadLoop)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
