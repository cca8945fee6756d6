/*
 * Walks the real rule list and tool catalogue instead of a fixed sample, so a newly added tool is
 * tested without editing the loops. One test matches rules and catalogue entries by name in both
 * directions. The other derives boundary numbers from each integer rule it finds and puts them
 * through parse and value_matches. A short table then covers integers which that walk does not
 * reach.
 */
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/tools/arg_rules.h"
#include "bridge/tools/catalog.h"
#include "tool_rules/rule_cases.h"

namespace orrivel::tools {
namespace {

// A tool without a rule, a tool with two rules and a rule without a tool must each fail, and the
// message names the tool.
TEST(RuleCoverage, EveryCatalogueToolHasExactlyOneRule) {
  std::map<std::string, int> rules_per_tool;
  for (const auto& rule : local_tool_rules()) {
    // EXPECT lets the loop go on after a failure, so one run reports every stray rule.
    EXPECT_NE(find_local_tool(rule.tool), nullptr) << "rule for a tool outside the catalogue: " << rule.tool;
    ++rules_per_tool[std::string(rule.tool)];
  }
  for (const auto& tool : local_tool_catalogue()) {
    // Indexing the map inserts 0 for an unknown name, so a missing rule shows up as 0 against 1
    // and a duplicate as 2.
    EXPECT_EQ(rules_per_tool[std::string(tool.name)], 1) << tool.name;
  }
  EXPECT_EQ(local_tool_rules().size(), kLocalToolCount);
  // The joined list is built once: every call sees the same storage.
  EXPECT_EQ(local_tool_rules().data(), local_tool_rules().data());
}

// Integers come from the reader as it parses the model's text: every non-negative one unsigned,
// up to 2^64-1. Each integer rule of every tool judges such values by their unsigned value.
TEST(RuleCoverage, EveryIntegerRuleJudgesParsedValuesAsUnsigned) {
  using rule_cases::parse;
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  // 2^63 is the first value that no longer fits a signed 64-bit integer.
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  int rules_seen = 0;
  // Tests one rule from its own bounds. For a range of 1 to 20 it expects 1 and 20 to pass, and 0,
  // 21 and the huge values to fail.
  auto judge = [&](const ToolRule& tool, std::string_view key, const ValueRule& rule) {
    ++rules_seen;
    // The large values catch a cast to signed: 2^64-1 would turn into -1, and kTop - 9999 into
    // -10000, which could then slip under an upper bound.
    std::vector<std::pair<std::string, bool>> cases = {
        {std::to_string(rule.min), true},
        {std::to_string(rule.max), true},
        {std::to_string(kHalf), kHalf >= rule.min && kHalf <= rule.max},
        {std::to_string(kHalf + 1), kHalf + 1 >= rule.min && kHalf + 1 <= rule.max},
        {std::to_string(kTop - 9999), kTop - 9999 <= rule.max},
        {std::to_string(kTop), kTop <= rule.max},
        {"18446744073709551616", false},  // beyond 64 bits: a float
        {"-1", false},
        {"-9223372036854775808", false},
        {std::to_string(rule.min) + ".0", false},
    };
    // A min of 0 has no unsigned neighbour below it; the -1 above covers that side. Likewise,
    // adding one to a max of kTop would wrap to 0.
    if (rule.min > 0) cases.emplace_back(std::to_string(rule.min - 1), false);
    if (rule.max < kTop) cases.emplace_back(std::to_string(rule.max + 1), false);
    for (const auto& [text, accepted] : cases)
      EXPECT_EQ(value_matches(parse(text), rule), accepted) << tool.tool << "." << key << " = " << text;
  };
  for (const auto& tool : local_tool_rules()) {
    for (const auto& field : tool.fields) {
      if (field.value.form == ValueForm::integer) judge(tool, field.key, field.value);
      // The element pointer is tested before it is followed, as an array rule may have none.
      // Integers nested deeper, such as a block level, are not visited here.
      if (field.value.form == ValueForm::array && field.value.element &&
          field.value.element->form == ValueForm::integer)
        judge(tool, std::string(field.key) + "[]", *field.value.element);
    }
  }
  // Without this, a walk that matched no rule would pass with nothing tested.
  EXPECT_GT(rules_seen, 10);

  // The rules that take signed amounts and those inside custom checks, through the whole check.
  rule_cases::check({
      {"cursor.scroll", parse(R"({"vertical":18446744073709551615})"), false, "2^64-1"},
      {"cursor.scroll", parse(R"({"vertical":18446744073709541616})"), false, "2^64-10000"},
      {"cursor.scroll", parse(R"({"horizontal":9223372036854775808})"), false, "2^63"},
      {"cursor.scroll", parse(R"({"vertical":9223372036854775807})"), false, "2^63-1"},
      {"cursor.scroll", parse(R"({"vertical":0,"horizontal":18446744073709551615})"), false, "0 and 2^64-1"},
      {"cursor.scroll", parse(R"({"vertical":-9223372036854775808})"), false, "-2^63"},
      {"cursor.scroll", parse(R"({"vertical":-10000,"horizontal":10000})"), true, "both bounds"},
      {"documents.write",
       parse(R"({"outputPath":"b.docx","blocks":[{"type":"heading","text":"h","level":18446744073709551615}]})"),
       false, "block level 2^64-1"},
      {"documents.write",
       parse(R"({"outputPath":"b.docx","blocks":[{"type":"heading","text":"h","level":3}]})"), true,
       "block level 3"},
  });
}

}  // namespace
}  // namespace orrivel::tools
