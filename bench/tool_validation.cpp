// The per-dispatch work of the tool broker core: catalogue lookup, classification, the strict
// argument check of a typical call, and the explanation built when a call is refused.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bridge/tools/action_classes.h"
#include "bridge/tools/arg_rules.h"
#include "bridge/tools/catalog.h"
#include "bridge/tools/rejection.h"
#include "bridge/tools/validation.h"

namespace {

using namespace orrivel::tools;
using nlohmann::json;

// Shaped as the file-read rule: a path and two optional positive integers.
constexpr FieldRule kReadFields[] = {
    {.key = "path", .required = true, .value = form::path()},
    {.key = "offset", .value = form::positive_integer()},
    {.key = "limit", .value = form::positive_integer()},
};
constexpr ToolRule kReadRule{.tool = "files.read", .key_rule = KeyRule::within_set, .fields = kReadFields};

const json& typical_read() {
  static const json args = json::parse(R"({"path":"/home/user/Documents/notes/2024-plan.md","offset":1,"limit":200})");
  return args;
}

void BM_LookupClassifyAndCheckFilesRead(benchmark::State& state) {
  const json& args = typical_read();
  for (auto _ : state) {
    const ToolDefinition* def = find_local_tool("files.read");
    const auto classification = classify_tool_action(def->name);
    const ArgsVerdict verdict = judge_args(args, &kReadRule);
    benchmark::DoNotOptimize(def);
    benchmark::DoNotOptimize(classification);
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_LookupClassifyAndCheckFilesRead);

void BM_CheckLongText(benchmark::State& state) {
  // A text bound that needs a scalar count: 4000 three-byte characters.
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "\xe2\x82\xac";
  const json value = text;
  const ValueRule rule = form::text(4000);
  for (auto _ : state) benchmark::DoNotOptimize(value_matches(value, rule));
}
BENCHMARK(BM_CheckLongText);

void BM_LookupEveryName(benchmark::State& state) {
  const auto& catalogue = local_tool_catalogue();
  for (auto _ : state) {
    for (const auto& tool : catalogue) benchmark::DoNotOptimize(find_local_tool(tool.name));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(catalogue.size()));
}
BENCHMARK(BM_LookupEveryName);

void BM_ValidateLocalToolArgs(benchmark::State& state) {
  // Through the public entry; a tool without a listed rule takes the refusal path.
  const json& args = typical_read();
  for (auto _ : state) benchmark::DoNotOptimize(validate_local_tool_args(args, "files.read"));
}
BENCHMARK(BM_ValidateLocalToolArgs);

void BM_RejectionExplanation(benchmark::State& state) {
  const ToolDefinition* def = find_local_tool("files.read");
  const json args = json::parse(R"({"file":"/a","zeta":1})");
  for (auto _ : state) benchmark::DoNotOptimize(check_args_against_schema(*def, args));
}
BENCHMARK(BM_RejectionExplanation);

}  // namespace
