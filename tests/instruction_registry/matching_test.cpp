// The normalisation of names and phrases, and the alias matcher.
#include <gtest/gtest.h>

#include "bridge/instruction_registry.h"

namespace orrivel::instruction_registry {
namespace {

TEST(NormalizeMatchText, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" R\u00e9sum\u00e9\u2014CV!! ", "r\u00e9sum\u00e9 cv"},
      {"", ""},
      {"  \t\n ", ""},
      {"My Notes", "my notes"},
      {"instruction-adherence", "instruction adherence"},
      {"Screenshot!", "screenshot"},
      // Full lower-casing gives "i" and a combining dot, which is not Alphabetic and so separates.
      {"\u0130stanbul", "i stanbul"},
      {"\u00dcBER\u00a0caf\u00e9", "\u00fcber caf\u00e9"},  // a no-break space separates
      {"\u0663\u2167 x\u00b2", "\u0663\u2177 x\u00b2"},  // Nd, Nl and No numbers stay (lower-cased)
      {"a\xff" "b", "a b"},                      // an invalid byte is neither letter nor digit
      {"emoji\U0001F600here", "emoji here"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_match_text(input), expected) << input;
}

std::vector<std::pair<std::string, std::string>> matched(std::string_view prompt) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto records = builtin_instruction_records();
  for (const auto& m : match_instruction_aliases(records, prompt))
    out.emplace_back(m.instruction_id + (m.exact ? "=" : "~"), m.phrase);
  return out;
}

TEST(MatchInstructionAliases, Cases) {
  using Matches = std::vector<std::pair<std::string, std::string>>;
  // Both "remember this" and "call me" match; the longer phrase stands for the record.
  EXPECT_EQ(matched("Please remember this: call me Sam"),
            (Matches{{"capability.durable-memory~", "remember this"}}));
  EXPECT_EQ(matched("Screenshot!"), (Matches{{"capability.screen-vision=", "screenshot"}}));
  // A plain substring: "cv" inside "cvs".
  EXPECT_EQ(matched("show the cvs log"), (Matches{{"capability.office-documents~", "cv"}}));
  EXPECT_TRUE(matched("").empty());
  // Exact first, then longer phrases, then ids; one match per record.
  const auto mixed = matched("delete a file");
  ASSERT_GE(mixed.size(), 2u);
  EXPECT_EQ(mixed[0], (std::pair<std::string, std::string>{"capability.local-files=", "delete a file"}));
  EXPECT_EQ(mixed[1], (std::pair<std::string, std::string>{"policy.governed-action~", "delete"}));
}

TEST(MatchInstructionAliases, TiesGoByIdAndPhrasesCountAsWritten) {
  auto record = [](std::string id, std::vector<std::string> aliases, std::vector<std::string> triggers) {
    InstructionRecord r;
    r.instruction_id = std::move(id);
    r.aliases = std::move(aliases);
    r.trigger_phrases = std::move(triggers);
    return r;
  };
  const std::vector<InstructionRecord> records{record("b", {"alpha"}, {}), record("a", {"omega"}, {}),
                                               record("c", {}, {"Gamma!"})};
  const auto matches = match_instruction_aliases(records, "alpha omega gamma");
  ASSERT_EQ(matches.size(), 3u);
  // "Gamma!" is six bytes as written, though it normalises to five.
  EXPECT_EQ(matches[0].instruction_id, "c");
  EXPECT_EQ(matches[0].phrase, "Gamma!");
  EXPECT_EQ(matches[1].instruction_id, "a");
  EXPECT_EQ(matches[2].instruction_id, "b");
}

}  // namespace
}  // namespace orrivel::instruction_registry
