// The governed context: the pinned kernel, the turn signals, the routing switch and the route,
// assembly against its budgets on a registry opened in a temporary HOME, and the error texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/instruction_retrieval.h"
#include "bridge/secure_random.h"
#include "support/temp_home.h"

namespace orrivel::instruction_retrieval {
namespace {

using testing::ScopedEnv;

// Builds n words with single spaces between them and none at the ends: words(3) is "w0 w1 w2". The
// tests use it to stand exactly on either side of the limit for a short turn.
std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

// The size, estimate and hash have to be renewed together when the kernel changes. The estimate of
// 582 agrees with 2327 / 4 = 581.75 rounded up, and 16 newlines without a final one make 17 lines.
TEST(Kernel, IsPinnedByteForByte) {
  EXPECT_EQ(kKernelText.size(), 2327u);
  EXPECT_EQ(estimate_tokens(kKernelText), 582u);
  EXPECT_EQ(std::count(kKernelText.begin(), kKernelText.end(), '\n'), 16);
  EXPECT_FALSE(kKernelText.ends_with('\n'));
  // The version is hashed in front of the text, with a newline between, so raising the version
  // changes the hash even when the text stays the same.
  EXPECT_EQ(sha256_hex(std::string(kKernelVersion) + "\n" + std::string(kKernelText)),
            "469dcf8ab867dac6a7771a6cc5c24f8bb29efe0b52000c5d31d48c4be182c6d0");
}

// The signals are not exclusive. A governed prompt is never short in this table, however few words
// it has, while an irreversible, multi-step or owner prompt can be short as well. By length alone
// the limit lies between 79 words, still short, and 80.
TEST(TurnSignals, Table) {
  struct Case {
    std::string prompt;
    bool governed, irreversible, multi_step, short_turn, owner;
  };
  const std::vector<Case> cases = {
      {"send an invoice to Ada", true, false, false, false, false},
      {"Please RESEND the file", true, false, false, false, false},  // a substring, after lower-casing
      {"what is the capital of Peru?", false, false, false, true, false},
      {"destroy the old drafts", false, true, false, true, false},
      {"keep my calendar in sync", false, false, true, true, false},
      {"is this function async?", false, false, true, true, false},
      {"move it across drives", false, false, true, true, false},
      {"draw a logo", true, false, false, false, false},  // an image request is governed
      {"ask velm about it", false, false, false, true, true},
      {"use VELM please", false, false, false, true, true},
      {"try gpt-6-velm now", false, false, false, true, true},
      {"try gpt-6-velm-mini now", false, false, false, true, false},  // tokens compare whole
      {"what is gpt-6's context size", false, false, false, true, true},  // the apostrophe cuts
      {"use gpt-6_turbo", false, false, false, true, true},  // so does an underscore
      {"use the Frontier Model", false, false, false, true, true},
      {"the most capable model", false, false, false, true, true},
      {"velmish ideas", false, false, false, true, false},
      {"\u00fcvelm", false, false, false, true, true},  // a non-ASCII letter separates tokens
      {words(79), false, false, false, true, false},
      {words(80), false, false, false, false, false},
      {"a\u00a0b\u2003c", false, false, false, true, false},
      {"", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    const TurnSignals s = turn_signals(c.prompt);
    EXPECT_EQ(s.governed, c.governed) << c.prompt;
    EXPECT_EQ(s.irreversible, c.irreversible) << c.prompt;
    EXPECT_EQ(s.multi_step, c.multi_step) << c.prompt;
    EXPECT_EQ(s.short_turn, c.short_turn) << c.prompt;
    EXPECT_EQ(s.owner_request, c.owner) << c.prompt;
  }
  // Every White_Space character separates words, not only the ASCII ones.
  std::string spaced;
  // Puts a no-break space or an em space before each of 80 words. A split on ASCII blanks alone
  // would see a single word here and call the turn short.
  for (int i = 0; i < 80; ++i) spaced += (i % 2 ? "\u00a0x" : "\u2003x");
  EXPECT_FALSE(turn_signals(spaced).short_turn);
}

// Routing is on unless the whole value is "0" or "false" in any letter case. Nothing is trimmed or
// read as a number, so "00", "false " and the empty string leave it on, as does an unset variable.
TEST(VelmRouting, Switch) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"0", false},  {"false", false}, {"FALSE", false}, {"FaLsE", false},
      {"00", true},         {"off", true}, {"false ", true},  {" false", true}, {"no", true},
      {"", true},           {"1", true},   {"\xff", true},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("ORRIVEL_VELM_ROUTING", value);
    EXPECT_EQ(velm_routing_enabled(), expected) << value.value_or("(unset)");
  }
}

TEST(ModelRouteDecision, Table) {
  struct Case {
    TurnSignals signals;
    bool enabled;
    ModelRole role;
    std::string reason;
  };
  // The values are given by position: governed, irreversible, multi-step, short, owner request.
  // Moving a member of the struct would silently change what these constants mean.
  const TurnSignals plain{false, false, false, true, false};
  const TurnSignals governed{true, false, false, false, false};
  const TurnSignals irreversible{false, true, false, true, false};
  const TurnSignals owner{false, false, false, true, true};
  const TurnSignals long_turn{false, false, false, false, false};
  // The switch matters just for turns that would otherwise go to velm. A plain turn reports
  // pryx_default with routing on or off, and the "disabled" reason marks a turn that was held
  // back. The long turn has no signal set at all, so not being short is enough to make it
  // demanding.
  const std::vector<Case> cases = {
      {plain, true, ModelRole::pryx, "pryx_default"},
      {plain, false, ModelRole::pryx, "pryx_default"},
      {governed, true, ModelRole::velm, "velm_demanding_turn"},
      {governed, false, ModelRole::pryx, "pryx_velm_routing_disabled"},
      {irreversible, true, ModelRole::velm, "velm_demanding_turn"},
      {owner, true, ModelRole::velm, "velm_owner_requested"},
      {owner, false, ModelRole::pryx, "pryx_velm_routing_disabled"},
      {long_turn, true, ModelRole::velm, "velm_demanding_turn"},
  };
  for (const Case& c : cases) {
    const ModelRoute route = decide_model_route(c.signals, c.enabled);
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(route.role, c.role);
    EXPECT_EQ(route.reason, c.reason);
    EXPECT_EQ(route.officialModelId, c.role == ModelRole::velm ? "openai/gpt-6-velm" : "openai/gpt-5.6-pryx");
    // Follows the signal and not the chosen role, so a governed turn stays marked even when
    // routing is off and it goes to pryx.
    EXPECT_EQ(route.governedAction, c.signals.governed);
  }
  // Compares the dumped text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(model_route_json(decide_model_route(governed, true)).dump(),
            R"({"role":"velm","officialModelId":"openai/gpt-6-velm","reason":"velm_demanding_turn","governedAction":true})");
}

class AssemblyTest : public testing::TempHomeTest {};

TEST_F(AssemblyTest, TheRecordAndItsBudgets) {
  // Unset for the whole test, so that a value in the environment of whoever runs it can't change
  // the expected routes.
  ScopedEnv routing("ORRIVEL_VELM_ROUTING", std::nullopt);
  auto registry = instruction_registry::open_instruction_registry().value();
  // An empty prompt selects no instructions, so the total is the kernel's 582 tokens alone.
  auto empty = assemble_system_context("", registry, ContextBudgets{}, std::nullopt).value();
  EXPECT_EQ(empty.mode, "shadow");
  EXPECT_EQ(empty.kernelVersion, "brenic-context-v1");
  EXPECT_EQ(empty.kernelSha256, "469dcf8ab867dac6a7771a6cc5c24f8bb29efe0b52000c5d31d48c4be182c6d0");
  EXPECT_EQ(empty.kernelText, kKernelText);
  EXPECT_EQ(empty.kernelTokens, 582u);
  EXPECT_TRUE(empty.selectedInstructions.empty());
  EXPECT_EQ(empty.estimatedTotalTokens, 582u);
  EXPECT_EQ(empty.route.reason, "pryx_default");

  auto governed = assemble_system_context("delete the report", registry, ContextBudgets{}, std::nullopt).value();
  EXPECT_EQ(governed.estimatedTotalTokens, 582 + governed.retrievedTokens);
  // The mandatory instructions for this prompt come to 644 tokens. Optional ones may be added to
  // them, so this is a lower bound and not an exact figure.
  EXPECT_GE(governed.retrievedTokens, 644u);
  EXPECT_EQ(governed.route.reason, "velm_demanding_turn");

  using Budgets = ContextBudgets;
  // One token below the kernel's size, so assembly fails on the first of the three budgets:
  // kernel, retrieved instructions, total.
  auto kernel = assemble_system_context("", registry, Budgets{581, 900, 1500}, std::nullopt);
  ASSERT_FALSE(kernel);
  EXPECT_EQ(kernel.error(), (ContextError{KernelBudgetExceeded{582, 581}}));
  EXPECT_EQ(fmt_context_error(kernel.error()), "kernel token budget exceeded: 582 > 581");

  // The total allowed is 582 + 643 = 1225, one less than the kernel and the mandatory instructions
  // need together. The retrieval budget of 900 is wide enough for those, so it is the total that
  // fails.
  auto total = assemble_system_context("delete the report", registry, Budgets{600, 900, 582 + 643}, std::nullopt);
  ASSERT_FALSE(total);
  const auto* over = std::get_if<TotalBudgetExceeded>(&total.error().value);
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(over->actual, 582 + governed.retrievedTokens);
  EXPECT_EQ(over->budget, 1225u);

  // Here the retrieval budget is one token short of 644. Mandatory instructions are not dropped to
  // fit, so the call fails although the total of 1500 would have been enough.
  auto mandatory = assemble_system_context("delete the report", registry, Budgets{600, 643, 1500}, std::nullopt);
  ASSERT_FALSE(mandatory);
  EXPECT_EQ(fmt_context_error(mandatory.error()), "mandatory instruction closure needs 644 tokens but budget is 643");

  // A prompt embedding reaches retrieval: the one stored vector of the model is selected.
  auto record = registry.records.front();
  // Points in the same direction as the prompt's vector below but is shorter. Both sides have to
  // name the same model, "m", for the stored vector to be considered.
  const std::vector<float> vector = {0.5f, 0.5f};
  ASSERT_TRUE(instruction_registry::upsert_instruction_record(registry.connection, record, std::string_view("m"),
                                                              std::span<const float>(vector)));
  auto embedded = assemble_system_context("qqq", registry, Budgets{}, PromptEmbedding{"m", {1.0f, 1.0f}}).value();
  ASSERT_EQ(embedded.selectedInstructions.size(), 1u);
  EXPECT_EQ(embedded.selectedInstructions[0].instruction_id, record.instruction_id);
}

TEST_F(AssemblyTest, RegistryFailuresComeBackUnchanged) {
  {
    ScopedEnv no_home("HOME", std::nullopt);
    auto built = build_instruction_context("hello");
    ASSERT_FALSE(built);
    ASSERT_TRUE(std::holds_alternative<IndexFailure>(built.error().value));
    EXPECT_EQ(fmt_context_error(built.error()), "instruction index I/O failed: HOME and USERPROFILE are unset or blank");
  }
  // 4096 bytes without the SQLite header, so the failure comes from SQLite itself. The expected
  // text shows its message passed on behind the registry's prefix, with nothing added by the
  // context layer.
  testing::write_file(home.state_dir() / "instructions.sqlite3", std::string(4096, 'j'));
  auto built = build_instruction_context("hello");
  ASSERT_FALSE(built);
  EXPECT_EQ(fmt_context_error(built.error()), "instruction index database failed: file is not a database");
}

// Builds the errors by hand, which also covers texts that the assembly tests don't provoke, such
// as a missing policy or a failed grant. An index failure prints its message without its kind, and
// in a policy conflict the first id is the one that denies the second.
TEST(ContextErrorText, Table) {
  const std::vector<std::pair<ContextError, std::string>> cases = {
      {ContextError{IndexFailure{{"db_failed", "instruction index database failed: disk I/O error"}}},
       "instruction index database failed: disk I/O error"},
      {ContextError{RetrievalError{MissingMandatoryPolicy{"policy.x"}}}, "mandatory instruction is missing: policy.x"},
      {ContextError{RetrievalError{MandatoryBudgetExceeded{901, 900}}},
       "mandatory instruction closure needs 901 tokens but budget is 900"},
      {ContextError{RetrievalError{PolicyConflict{"a", "b"}}}, "policy conflict: a denies mandatory instruction b"},
      {ContextError{TotalBudgetExceeded{1501, 1500}}, "total context token budget exceeded: 1501 > 1500"},
      {ContextError{GrantFailure{"invalid context hash"}}, "context grant failed: invalid context hash"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(fmt_context_error(error), text);
}

}  // namespace
}  // namespace orrivel::instruction_retrieval
