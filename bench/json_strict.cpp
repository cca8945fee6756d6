// Throughput of the strict reader against nlohmann's own DOM parser, and of the writers, on a
// generated document of about 1 MiB mixing objects, arrays, strings and numbers.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bridge/json_strict.h"

namespace {

// The text is built once, on the first call, and each benchmark here reads that same string.
// Callers fetch it before their timing loop, so generation is not timed.
const std::string& document() {
  static const std::string text = [] {
    // The fixed seed makes each run generate the same numbers, so throughput stays comparable
    // between runs.
    std::mt19937_64 rng(7);
    nlohmann::json records = nlohmann::json::array();
    std::size_t estimate = 0;  // the pretty form of each record, nested two levels deeper
    int i = 0;
    // The estimate is checked before a record is added, so the text passes 1 MiB by at most about
    // one record.
    while (estimate < (1u << 20)) {
      nlohmann::json r = {
          {"id", "rec-" + std::to_string(i)},
          {"createdAt", 1700000000000ull + rng() % 1000000},
          {"score", static_cast<double>(rng() % 100000) / 97.0},
          {"enabled", (rng() & 1) != 0},
          {"note", nullptr},
          {"title", "Quarterly r\u00e9sum\u00e9 \"draft\" \u2014 line\nbreak " + std::to_string(rng() % 1000)},
          {"tags", {"alpha", "beta", "gamma"}},
          {"limits", {{"maxFiles", 50000}, {"depth", -3}, {"ratio", 0.125}}},
          {"steps", {{{"n", 1}, {"ok", true}}, {{"n", 2}, {"ok", false}}}},
      };
      std::string one = r.dump(2);
      // Inside the records array each line gains 4 spaces, and the record a comma and a line feed.
      // The 6 covers the first line's spaces plus those two bytes. A record of 28 lines has 27
      // line feeds, so it adds 4 * 27 + 6 = 114. The line break in the title is escaped by the
      // dump and is not counted.
      estimate += one.size() + 4 * static_cast<std::size_t>(std::count(one.begin(), one.end(), '\n')) + 6;
      records.push_back(std::move(r));
      ++i;
    }
    // The indent must match the dump of the single record above, or the estimate no longer fits.
    return nlohmann::json{{"records", records}}.dump(2);
  }();
  return text;
}

void BM_ParseStrict(benchmark::State& state) {
  const std::string& text = document();
  state.SetLabel(std::to_string(text.size()) + " bytes");
  for (auto _ : state) {
    // The parsed value is destroyed at the end of each iteration, so freeing the tree is part of
    // the time.
    auto parsed = orrivel::json::parse_strict(text);
    benchmark::DoNotOptimize(parsed);
    if (!parsed) state.SkipWithError(parsed.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStrict)->Unit(benchmark::kMillisecond);

void BM_ParseStrictOrdered(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto parsed = orrivel::json::parse_strict_ordered(text);
    benchmark::DoNotOptimize(parsed);
    if (!parsed) state.SkipWithError(parsed.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStrictOrdered)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // No result check is needed, since this parser throws on malformed input.
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_DumpCompact(benchmark::State& state) {
  // Parsed before the loop, so only the writing is timed.
  const auto value = *orrivel::json::parse_strict(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = orrivel::json::dump_compact(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // The rate counts bytes written, not the size of the source text, which is longer because of its
  // indentation.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpCompact)->Unit(benchmark::kMillisecond);

void BM_DumpPretty(benchmark::State& state) {
  const auto value = *orrivel::json::parse_strict(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = orrivel::json::dump_pretty(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpPretty)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const auto value = nlohmann::json::parse(document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Without an indent argument dump writes the compact form, which makes this the counterpart of
    // BM_DumpCompact.
    std::string text = value.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
