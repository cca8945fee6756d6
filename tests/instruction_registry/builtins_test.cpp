// The twenty compiled-in records and the two built-in skill texts.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "bridge/instruction_registry.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::instruction_registry {
namespace {

// Built once and kept until the program ends, so the references that builtin() hands out stay
// valid.
const std::vector<InstructionRecord>& builtins() {
  static const auto records = builtin_instruction_records();
  return records;
}

// An unknown id records a failure and yields the first record, so the caller can go on without a
// null check. This relies on the list not being empty.
const InstructionRecord& builtin(std::string_view id) {
  for (const auto& r : builtins())
    if (r.instruction_id == id) return r;
  ADD_FAILURE() << "no built-in " << id;
  return builtins().front();
}

// Retrieval's estimate: characters divided by 4, rounded up.
std::size_t estimated_tokens(std::string_view text) { return (text::scalar_count(text) + 3) / 4; }

TEST(BuiltinInstructions, TwentyInTheirOrderWithTheirSizes) {
  // Retrieval's budgets are counted over these sizes.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"policy.instruction-adherence", 144},    {"policy.governed-action", 2435},
      {"capability.reve-image", 854},           {"capability.local-files", 2137},
      {"capability.librarian-embedding", 476},  {"capability.office-documents", 3201},
      {"capability.code-execution", 3060},      {"capability.durable-memory", 814},
      {"capability.long-running-tasks", 2055},  {"capability.background-jobs", 688},
      {"capability.mcp-integrations", 788},     {"capability.desktop-control", 1397},
      {"capability.browser-control", 1138},     {"capability.sub-agent-personas", 723},
      {"capability.authored-tools", 1536},      {"capability.screen-vision", 523},
      {"capability.vault-credentials", 1116},   {"capability.runtime-recovery", 596},
      {"capability.failure-reporting", 1389},   {"capability.channel-setup", 1941},
  };
  // Must be an ASSERT: the loop below indexes the records by the positions of this table.
  ASSERT_EQ(builtins().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = builtins()[i];
    SCOPED_TRACE(r.instruction_id);
    EXPECT_EQ(r.instruction_id, expected[i].first);
    // These sizes are bytes, not characters; the token estimates further down count characters.
    EXPECT_EQ(r.content.size(), expected[i].second);
    EXPECT_TRUE(text::is_valid_utf8(r.content));
    // Ties the stored hash to the content, so that a hash pinned in the next test pins the text
    // itself.
    EXPECT_EQ(r.content_hash, sha256_hex(r.content));
    // The two policies come first and are the only mandatory records. For both kinds the id is the
    // prefix plus the name, as in "policy." + "governed-action".
    EXPECT_EQ(r.instruction_id, (i < 2 ? "policy." : "capability.") + r.name);
    EXPECT_EQ(r.mandatory, i < 2);
    EXPECT_EQ(r.version, "1.0.0");
    EXPECT_EQ(r.scope, InstructionScope::Global);
    EXPECT_EQ(r.priority, 100);
    EXPECT_TRUE(r.denies.empty() && r.overrides.empty());
    EXPECT_EQ(r.namespace_, i < 2 ? InstructionNamespace::Policy : InstructionNamespace::Capability);
    EXPECT_EQ(r.trust, i < 2 ? InstructionTrust::PlatformPolicy : InstructionTrust::BuiltIn);
    // Compared as text, so the order of the fields counts, and absent values must be written as
    // null, not left out.
    EXPECT_EQ(provenance_json(r.provenance),
              R"({"source":"compiled_builtin","sourcePath":null,"forkedFrom":null,"sourceVersion":"1.0.0",)"
              R"("parentVersion":null,"parentHash":null,"signer":"lumivane-release"})");
  }
  // The 144 bytes give (144 + 3) / 4 = 36. The next two come out lower than their byte sizes would
  // give, because characters beyond ASCII take several bytes but count once: 2435 bytes would make
  // 609, not 608, and 854 would make 214, not 213.
  EXPECT_EQ(estimated_tokens(builtin("policy.instruction-adherence").content), 36u);
  EXPECT_EQ(estimated_tokens(builtin("policy.governed-action").content), 608u);
  EXPECT_EQ(estimated_tokens(builtin("capability.reve-image").content), 213u);
}

TEST(BuiltinInstructions, TheGivenTextsAreExact) {
  // A change of a single byte in one of these ten texts fails here. An intended edit needs its new
  // hash in this table and, if the length changed, its new size in the table above.
  const std::map<std::string, std::string> pinned = {
      {"policy.instruction-adherence", "25397ee3faa89c7d0ff8c8fd010dc9469eab4e717646e09f686982d4d1d6ccdf"},
      {"policy.governed-action", "ca2de36857d2411675b5b2293701dae9bd1e2246c3f7dc6ac743470f05e3e111"},
      {"capability.reve-image", "088cc1e0366ff8ec89691d27ed62ac040acc493ce23ea3f5f434a8437280c148"},
      {"capability.librarian-embedding", "9b12d576b94dfb042a589bbae7f74cd625f98154498d1cf7510027f91decb25f"},
      {"capability.durable-memory", "290705c1456e81b4facf59d7bfad2a2c042246e9c6f4c4c4f921cbdd02de2e6a"},
      {"capability.background-jobs", "69dde83d240e2cd62a90094ebe2af9c3afd1cc62ca70524215c69c8d1d986871"},
      {"capability.mcp-integrations", "a88ae55411a3492787f9ff102280dc1b8c642c437a5c750bd946b111aa6e139e"},
      {"capability.sub-agent-personas", "b7e801b1054263de529fd0168b2156410e1eefafa924b46ae93b0cb7108e998e"},
      {"capability.screen-vision", "9ca604a27030e78a56e427488e664634ca8776d9dfefe17a6c05392a6ee35b57"},
      {"capability.runtime-recovery", "e8643c7c74f10878387770d0c6e0d1c6e00ca450cb2c243178807fe9b8f0f6f2"},
  };
  for (const auto& [id, hash] : pinned) EXPECT_EQ(builtin(id).content_hash, hash) << id;
}

TEST(BuiltinInstructions, OurTextsOpenWithTheirGivenSentence) {
  // Only the opening is fixed for these nine, so the rest can be reworded as long as the byte size
  // above is updated. Most openers end in a space, which makes the text go on in the same
  // paragraph.
  const std::map<std::string, std::string> openers = {
      {"capability.local-files", "You can read and change files through typed host tools. "},
      {"capability.office-documents",
       "You can read, revise, and create Microsoft Word `.docx` files natively \u2014 and you finish the job in the "
       "same turn. "},
      {"capability.code-execution",
       "`shell.run` runs a command on the user's machine exactly as if they typed it in a terminal: in `cwd` (their "
       "home when omitted), as the user, with their login-shell environment (PATH, Homebrew, nvm, pyenv, rustup "
       "\u2014 everything their profile exports) and the network. "},
      {"capability.long-running-tasks",
       "A turn has no time limit, iteration limit, or tool-call budget: it runs until the requested work is "
       "complete, the user stops it, or a real blocker stands, so never skip, defer, or shorten steps to save budget "
       "and never tell the user a step was skipped because a budget or time ran out \u2014 no such budget exists. "},
      {"capability.desktop-control",
       "Real-desktop control is routine work under the installed mandate: when a task calls for clicking, typing, "
       "scrolling, dragging, pressing, or moving the cursor in an application \u2014 opening a document in Word, "
       "filling a form, working a menu \u2014 do it; no wording in the user's message is required and no permission "
       "is asked. "},
      {"capability.authored-tools", "Save an authored tool with `tools.authored.save` "},
      {"capability.vault-credentials",
       "The local vault stores credentials encrypted with an OS-keychain master key. "},
      {"capability.failure-reporting",
       "When a tool call fails, report the real error kind and message from the receipt and stop: never invent file "
       "contents, command output, or results, and never retry the identical call with unchanged arguments \u2014 a "
       "second identical attempt hides the failure rather than fixing it. "},
      {"capability.channel-setup", "Set up and repair the user's communication channels with agent-native tools. "},
  };
  for (const auto& [id, opener] : openers) EXPECT_TRUE(builtin(id).content.starts_with(opener)) << id;
  // Each of these texts names every tool its record covers, in the catalogue's spelling.
  for (const auto& [id, _] : openers)
    for (const auto& tool : builtin(id).tools)
      EXPECT_NE(builtin(id).content.find("`" + tool + "`"), std::string::npos) << id << " " << tool;
  // Browser control has no fixed opening, so it is checked for its tools alone. The backticks are
  // part of the search: without them a tool name would also be found inside a longer one.
  for (const auto& tool : builtin("capability.browser-control").tools)
    EXPECT_NE(builtin("capability.browser-control").content.find("`" + tool + "`"), std::string::npos) << tool;
}

TEST(BuiltinInstructions, RequirementsAndPhrases) {
  const std::vector<std::string> adherence{"policy.instruction-adherence"};
  // Vectors compare in order, so a record that requires both policies must list adherence first.
  const std::vector<std::string> both{"policy.instruction-adherence", "policy.governed-action"};
  // Adherence is the root and requires nothing. Governed action builds on it, and a capability
  // names one or both, so the requirements checked here form no cycle.
  EXPECT_TRUE(builtin("policy.instruction-adherence").requires_.empty());
  EXPECT_EQ(builtin("policy.governed-action").requires_, adherence);
  EXPECT_EQ(builtin("capability.durable-memory").requires_, adherence);
  EXPECT_EQ(builtin("capability.channel-setup").requires_, both);
  EXPECT_EQ(builtin("capability.mcp-integrations").governance_class, tools::GovernanceClass::material);
  EXPECT_EQ(builtin("capability.office-documents").aliases.size(), 29u);
  // Fixes the last place as well as the presence of the tool, so a tool appended after
  // librarian.search fails here.
  EXPECT_EQ(builtin("capability.local-files").tools.back(), "librarian.search");
}

TEST(BuiltinSkills, TextsAndHashes) {
  ASSERT_EQ(builtin_skills().size(), 2u);
  for (const auto& skill : builtin_skills()) {
    SCOPED_TRACE(skill.name);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(builtin_skill_text(skill.name));
    EXPECT_EQ(*builtin_skill_text(skill.name), skill.text);
    EXPECT_TRUE(skill.text.starts_with("---\nname: " + std::string(skill.name) + "\n"));
    const std::string text(skill.text);
    // Builds the second accepted form of the text: trailing white space removed, then a line with
    // a closing code fence. A text ending in "done.\n" becomes "done.\n```\n". Its hash must be
    // recognised just like that of the plain text.
    std::string fenced = text;
    while (!fenced.empty() && text::is_white_space(static_cast<unsigned char>(fenced.back()))) fenced.pop_back();
    fenced += "\n```\n";
    EXPECT_TRUE(is_builtin_skill_hash(skill.name, sha256_hex(text)));
    EXPECT_TRUE(is_builtin_skill_hash(skill.name, sha256_hex(fenced)));
    // Text added at the end must make the skill count as changed, so the accepted forms are exact
    // and not prefixes.
    EXPECT_FALSE(is_builtin_skill_hash(skill.name, sha256_hex(text + "edited")));
    std::string upper = sha256_hex(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(is_builtin_skill_hash(skill.name, upper));  // hashes compare as exact bytes
  }
  EXPECT_TRUE(builtin_skill_text("reve-image"));
  // Skill names are matched with their case, so a capital letter finds nothing.
  EXPECT_FALSE(builtin_skill_text("Reve-image"));
  EXPECT_FALSE(builtin_skill_text("local-files"));
  // local-files is a built-in instruction but not a skill, so even the hash of its own content is
  // refused under that name.
  EXPECT_FALSE(is_builtin_skill_hash("local-files", sha256_hex(builtin("capability.local-files").content)));
}

}  // namespace
}  // namespace orrivel::instruction_registry
