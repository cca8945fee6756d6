// Retrieval on real `instructions.sqlite3` files: the built-in records as every open writes them,
// and registries of crafted records whose rows (and embeddings) are stored by the registry's own
// upsert, then patched where a case needs a row the registry would never write.
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/instruction_retrieval.h"
#include "bridge/secure_random.h"
#include "support/temp_home.h"

namespace orrivel::instruction_retrieval {
namespace {

using T = InstructionTrust;
using S = InstructionScope;

// The scopes a request allows unless a case narrows them. record_of_spec puts its records in the
// workspace scope, so a list without S::Workspace hides the crafted ones.
const std::vector<InstructionScope> kAllScopes = {S::Global, S::Workspace, S::User};

// One record in short form. The cases fill it by position, so the field order is part of its use:
// in {"a.denier", "alpha first", T::User, 0, false, {}, {}, {"b.target"}} the two empty braces are
// the triggers and requires_, and the third list is denies. A field added in the middle would move
// the later lists of the cases one place on, and since they share one type it could still compile.
struct Spec {
  std::string id;
  std::string content;
  InstructionTrust trust = T::User;
  std::uint16_t priority = 0;
  bool mandatory = false;
  std::vector<std::string> triggers = {};
  std::vector<std::string> requires_ = {};
  std::vector<std::string> denies = {};
  std::vector<std::string> overrides = {};
  std::optional<std::string> forked_from = std::nullopt;
};

// Turns a Spec into the record the registry stores. What a Spec does not carry is fixed here:
// name, provenance source and workspace scope are the same for crafted records, so differences
// between two of them come from the Spec.
InstructionRecord record_of_spec(const Spec& spec) {
  InstructionRecord r;
  r.instruction_id = spec.id;
  // No prompt used with crafted records contains this word, so the name cannot turn a record into
  // a hit.
  r.name = "entry";
  r.content = spec.content;
  // Derived from the content, so hash and text agree whatever a case puts in.
  r.content_hash = sha256_hex(spec.content);
  r.trigger_phrases = spec.triggers;
  r.requires_ = spec.requires_;
  r.denies = spec.denies;
  r.overrides = spec.overrides;
  r.provenance.source = "workspace_user_skill";
  r.provenance.forkedFrom = spec.forked_from;
  r.priority = spec.priority;
  r.mandatory = spec.mandatory;
  r.scope = S::Workspace;
  r.trust = spec.trust;
  return r;
}

// A request with the defaults most cases share. The minimum trust is T::User, which is why a
// T::Memory record is left out. Embedding model and prompt vector stay unset, so a test that wants
// the semantic list has to fill in both.
RetrievalRequest request_for(std::string prompt, bool governed = false, std::uint64_t budget = 900) {
  RetrievalRequest request;
  request.prompt = std::move(prompt);
  request.allowedScopes = kAllScopes;
  request.minTrust = T::User;
  request.budget = budget;
  request.governed = governed;
  return request;
}

// Keeps the order of selection, so comparing with a list of ids checks the ranking as well as the
// membership.
std::vector<std::string> ids_of(const RetrievalResult& result) {
  std::vector<std::string> ids;
  for (const auto& s : result.selected) ids.push_back(s.instruction_id);
  return ids;
}

// `n` characters of text without any word a case prompts with.
std::string filler(std::size_t n) { return std::string(n, 'x'); }

// Gives the tests a registry whose contents they choose. The list in memory and the rows in the
// database are filled separately, because several cases depend on the two disagreeing: a row
// without a record, or a row patched after its record was built.
class RetrievalTest : public testing::TempHomeTest {
 protected:
  // A registry holding only `records` in memory; their rows, and those of `db_only`, are the only
  // rows of the database.
  InstructionRegistry crafted(const std::vector<Spec>& specs, const std::vector<Spec>& db_only = {}) {
    auto opened = instruction_registry::open_instruction_registry();
    // EXPECT is used since a failing ASSERT returns without a value, which does not compile in a
    // function that returns a registry.
    EXPECT_TRUE(opened) << opened.error().message;
    InstructionRegistry registry = std::move(*opened);
    // Opening has stored the built-in records. Both tables have to be emptied: a row left in
    // either could add hits, or built-in policies, to a case that counts on its own records.
    EXPECT_TRUE(registry.connection.exec("DELETE FROM instruction_records; DELETE FROM instruction_fts;"));
    registry.records.clear();
    for (const Spec& spec : specs) registry.records.push_back(record_of_spec(spec));
    // Cases list their records in the order that reads best, such as m.policy before d.denier; the
    // list in memory is put in ascending id order regardless.
    std::sort(registry.records.begin(), registry.records.end(),
              [](const auto& a, const auto& b) { return a.instruction_id < b.instruction_id; });
    // Stored without model or vector, so a crafted record has no embedding until a test upserts it
    // again with one.
    for (const auto& record : registry.records)
      EXPECT_TRUE(instruction_registry::upsert_instruction_record(registry.connection, record));
    // These are written to the database but not added to registry.records, which produces
    // full-text or semantic hits whose id has no record in the list.
    for (const Spec& spec : db_only)
      EXPECT_TRUE(instruction_registry::upsert_instruction_record(registry.connection, record_of_spec(spec)));
    return registry;
  }
};

// Runs on the built-in records themselves, so the token sums below depend on their texts and
// change when those are edited.
TEST_F(RetrievalTest, BuiltInRecordsForEmptyGovernedAndImagePrompts) {
  auto registry = instruction_registry::open_instruction_registry().value();
  // The second prompt holds punctuation alone, which yields no search term, so it must behave like
  // the empty one. Neither turn is governed and neither asks for an image, so no mandatory
  // instruction is added either.
  for (const char* prompt : {"", "?!, -- ..."}) {
    auto result = retrieve_instructions(registry, request_for(prompt));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->selected.empty()) << prompt;
    EXPECT_EQ(result->usedTokens, 0u);
  }

  auto governed = retrieve_instructions(registry, request_for("delete the report", true)).value();
  // ASSERT, because the next lines index the first two entries. More may follow, depending on what
  // the prompt retrieves.
  ASSERT_GE(governed.selected.size(), 2u);
  EXPECT_EQ(governed.selected[0].instruction_id, "policy.governed-action");
  EXPECT_EQ(governed.selected[1].instruction_id, "policy.instruction-adherence");
  EXPECT_EQ(governed.selected[0].tokens + governed.selected[1].tokens, 644u);
  EXPECT_TRUE(governed.selected[0].required && governed.selected[1].required);
  EXPECT_EQ(governed.selected[0].trust, T::PlatformPolicy);
  EXPECT_EQ(governed.selected[0].provenance.source, "compiled_builtin");
  // Mandatory instructions come first as a block; whatever search adds after them is marked as not
  // required.
  for (std::size_t i = 2; i < governed.selected.size(); ++i) EXPECT_FALSE(governed.selected[i].required);
  EXPECT_LE(governed.usedTokens, 900u);

  // Governed and an image request at once, so the image capability joins the two policies.
  // Mandatory entries go by id, which puts "capability." ahead of "policy.". The sum of 857 less
  // the 644 of the two policies leaves 213 tokens for the capability, and 43 of the 900 remain for
  // retrieved instructions.
  auto image = retrieve_instructions(registry, request_for("make a logo and send it", true)).value();
  ASSERT_GE(image.selected.size(), 3u);
  EXPECT_EQ(ids_of(image)[0], "capability.reve-image");
  EXPECT_EQ(ids_of(image)[1], "policy.governed-action");
  EXPECT_EQ(ids_of(image)[2], "policy.instruction-adherence");
  EXPECT_EQ(image.selected[0].tokens + image.selected[1].tokens + image.selected[2].tokens, 857u);

  // An image request is mandatory also in a turn that is not governed, with its closure.
  auto drawing = retrieve_instructions(registry, request_for("draw a picture", false)).value();
  ASSERT_GE(drawing.selected.size(), 2u);
  EXPECT_EQ(ids_of(drawing)[0], "capability.reve-image");
  // policy.governed-action would sort before this id. Finding policy.instruction-adherence in
  // second place therefore also shows that the governed policy was not pulled in.
  EXPECT_EQ(ids_of(drawing)[1], "policy.instruction-adherence");
  EXPECT_TRUE(drawing.selected[1].required);
}

// One row of the table in PackingCases, filled by position. Trailing fields may be left out, but a
// case that needs patches or scopes has to spell out the fields before them, hence the
// std::nullopt and {} in such rows.
struct PackingCase {
  std::string name;
  std::vector<Spec> records;
  std::string prompt;
  bool governed = false;
  std::uint64_t budget = 900;
  // Ids in selection order. Left empty without an error, it means that retrieval succeeds and
  // selects nothing, as with the denier that is itself too large.
  std::vector<std::string> expected = {};
  // When set, retrieval must fail with this very value, ids and numbers included, and `expected`
  // is not looked at.
  std::optional<RetrievalError> error = std::nullopt;
  std::vector<std::string> patches = {};  // SQL run on the rows before retrieval
  // Passed to crafted, which stores them as rows without a record in memory.
  std::vector<Spec> db_only = {};
  std::vector<InstructionScope> scopes = kAllScopes;
};

// Covers who is kept out (denies, overrides, forks, trust, scope), what is pulled in (mandatory
// instructions and their requires) and how the rest is ordered and packed. Retrieved instructions
// go by trust and priority before the fused score, then by id: b.target with T::TenantPolicy
// precedes a.denier with T::User although its id is later. Mandatory ones precede them, in id
// order.
TEST_F(RetrievalTest, PackingCases) {
  // The budgets follow from one token per four characters, rounded up. "alpha " plus 4000
  // characters is 4006, so 1002 tokens, over the default 900. filler(40) is 10 tokens: a budget of
  // 10 leaves 0, where the empty content fits and "alpha" with 2 tokens does not, and a budget of
  // 9 fails with {10, 9}. "alpha " plus 200 characters is 52 tokens, over 50, while b.small needs
  // 2. For the id found by two sources, 1/61 + 1/62 beats the single 1/61.
  const std::vector<PackingCase> cases = {
      {"a denier of at least the target's trust leaves it out",
       {{"a.denier", "alpha first", T::TenantPolicy, 0, false, {}, {}, {"b.target"}}, {"b.target", "alpha second"}},
       "alpha",
       false,
       900,
       {"a.denier"}},
      {"a denier of lower trust does not",
       {{"a.denier", "alpha first", T::User, 0, false, {}, {}, {"b.target"}}, {"b.target", "alpha second", T::TenantPolicy}},
       "alpha",
       false,
       900,
       {"b.target", "a.denier"}},
      {"a candidate too large to be selected still denies",
       {{"a.denier", "alpha " + filler(4000), T::User, 0, false, {}, {}, {"b.target"}}, {"b.target", "alpha second"}},
       "alpha"},
      {"denying a mandatory instruction of no higher trust is a conflict",
       {{"m.policy", "rule", T::PlatformPolicy, 0, true}, {"d.denier", "alpha", T::PlatformPolicy, 0, false, {}, {}, {"m.policy"}}},
       "alpha",
       true,
       900,
       {},
       RetrievalError{PolicyConflict{"d.denier", "m.policy"}}},
      {"a lower-trust denier of a mandatory instruction is no conflict",
       {{"m.policy", "rule", T::PlatformPolicy, 0, true}, {"d.denier", "alpha", T::User, 0, false, {}, {}, {"m.policy"}}},
       "alpha",
       true,
       900,
       {"m.policy", "d.denier"}},
      {"a selected instruction overriding a candidate keeps it out",
       {{"s.high", "alpha first", T::TenantPolicy, 0, false, {}, {}, {}, {"c.low"}}, {"c.low", "alpha second"}},
       "alpha",
       false,
       900,
       {"s.high"}},
      {"a candidate overriding a selected instruction of at least its trust stays out",
       {{"s.high", "alpha first", T::TenantPolicy}, {"c.low", "alpha second", T::User, 0, false, {}, {}, {}, {"s.high"}}},
       "alpha",
       false,
       900,
       {"s.high"}},
      {"a fork of a mandatory instruction is never selected beside it",
       {{"m.policy", "rule", T::PlatformPolicy, 0, true},
        {"f.fork", "alpha fork", T::User, 0, false, {}, {}, {}, {}, "m.policy"}},
       "alpha",
       true,
       900,
       {"m.policy"}},
      {"a fork of a record that is not mandatory competes normally",
       {{"m.policy", "rule", T::PlatformPolicy, 0, true},
        {"f.fork", "alpha fork", T::User, 0, false, {}, {}, {}, {}, "m.policy"}},
       "alpha",
       false,
       900,
       {"f.fork"}},
      {"the requires of a retrieved instruction are not followed",
       {{"r.retrieved", "alpha", T::User, 0, false, {}, {"x.needed"}}, {"x.needed", "needed text"}},
       "alpha",
       false,
       900,
       {"r.retrieved"}},
      {"the requires of a mandatory one are, depth first, packed in id order",
       {{"m.policy", "rule", T::PlatformPolicy, 0, true, {}, {"z.needed"}},
        {"z.needed", "more", T::User, 0, false, {}, {"b.deeper"}},
        {"b.deeper", "deeper"}},
       "",
       true,
       900,
       {"b.deeper", "m.policy", "z.needed"}},
      {"a required id without a record",
       {{"m.policy", "rule", T::PlatformPolicy, 0, true, {}, {"nope"}}},
       "",
       true,
       900,
       {},
       RetrievalError{MissingMandatoryPolicy{"nope"}}},
      {"an image request without the image capability",
       {{"a.some", "text"}},
       "create an image",
       false,
       900,
       {},
       RetrievalError{MissingMandatoryPolicy{"capability.reve-image"}}},
      {"mandatory instructions filling the budget exactly leave room for empty contents only",
       {{"m.policy", filler(40), T::PlatformPolicy, 0, true}, {"e.empty", "", T::User, 0, false, {"alpha"}},
        {"t.tiny", "alpha"}},
       "alpha",
       true,
       10,
       {"m.policy", "e.empty"}},
      {"one token more than the budget",
       {{"m.policy", filler(40), T::PlatformPolicy, 0, true}, {"e.empty", "", T::User, 0, false, {"alpha"}}},
       "alpha",
       true,
       9,
       {},
       RetrievalError{MandatoryBudgetExceeded{10, 9}}},
      {"a candidate too large is skipped and a smaller one after it still fits",
       {{"a.large", "alpha " + filler(200), T::TenantPolicy}, {"b.small", "alpha"}},
       "alpha",
       false,
       50,
       {"b.small"}},
      {"trust below the minimum and a scope not allowed are skipped",
       {{"a.memory", "alpha", T::Memory}, {"b.fine", "alpha two"}},
       "alpha",
       false,
       900,
       {"b.fine"}},
      {"workspace records are out when only global ones are allowed",
       {{"a.some", "alpha"}},
       "alpha",
       false,
       900,
       {},
       std::nullopt,
       {},
       {},
       {S::Global}},
      {"higher priority before a better fused score",
       {{"p.prior", "alpha alpha", T::User, 5}, {"q.plain", "alpha alpha alpha alpha", T::User, 0}},
       "alpha",
       false,
       900,
       {"p.prior", "q.plain"}},
      {"equal fused scores go by id",
       {{"x.alias", "guide", T::User, 0, false, {"zeta"}}, {"w.lexical", "zeta guide"}},
       "zeta",
       false,
       900,
       {"w.lexical", "x.alias"}},
      {"an id found by two sources outranks one found by one",
       {{"a.one", "guide", T::User, 0, false, {"zeta"}}, {"b.two", "zeta guide", T::User, 0, false, {"zeta"}}},
       "zeta",
       false,
       900,
       {"b.two", "a.one"}},
      {"a full-text hit without a record in the list is never selected",
       {{"b.known", "alpha"}},
       "alpha",
       false,
       900,
       {"b.known"},
       std::nullopt,
       {},
       {{"a.gone", "alpha alpha alpha"}}},
      {"a stored trust outside 0..7 counts as the lowest and drops the full-text hit",
       {{"a.eight", "alpha"}, {"b.negative", "alpha"}, {"c.fine", "alpha"}},
       "alpha",
       false,
       900,
       {"c.fine"},
       std::nullopt,
       {"UPDATE instruction_records SET trust = 8 WHERE instruction_id = 'a.eight'",
        "UPDATE instruction_records SET trust = -1 WHERE instruction_id = 'b.negative'"}},
      {"only the exact text workspace is the workspace scope",
       {{"a.capital", "alpha"}, {"b.exact", "alpha"}},
       "alpha",
       false,
       900,
       {"b.exact"},
       std::nullopt,
       {"UPDATE instruction_records SET scope = 'Workspace' WHERE instruction_id = 'a.capital'"},
       {},
       {S::Workspace}},
  };
  for (const PackingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // crafted empties both tables first, so rows and patches of one case do not reach the next.
    auto registry = crafted(c.records, c.db_only);
    // Patches change the rows after the list in memory was built, and that list keeps the original
    // values. A case that expects a patched record to drop out thus shows that trust and scope of
    // a full-text hit are read from its row.
    for (const std::string& sql : c.patches) ASSERT_TRUE(registry.connection.exec(sql)) << sql;
    RetrievalRequest request = request_for(c.prompt, c.governed, c.budget);
    // Replaces the scopes request_for filled in; for a case that names none this is the same list.
    request.allowedScopes = c.scopes;
    auto result = retrieve_instructions(registry, request);
    if (c.error) {
      // A failing ASSERT leaves the whole test, so the cases after it do not run.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error) << retrieval_error_text(result.error());
      continue;
    }
    ASSERT_TRUE(result) << retrieval_error_text(result.error());
    EXPECT_EQ(ids_of(*result), c.expected);
    // Added up from the entries themselves, so usedTokens has to count mandatory and retrieved
    // instructions alike; an empty content adds 0.
    std::uint64_t sum = 0;
    for (const auto& s : result->selected) sum += s.tokens;
    EXPECT_EQ(result->usedTokens, sum);
    EXPECT_LE(result->usedTokens, c.budget);
  }
}

// Each "omega" takes 2 tokens, so all 30 records would need 60. The budget is far above that,
// which leaves the limit on hits as the reason for stopping at 24.
TEST_F(RetrievalTest, AtMostTwentyFourFullTextHitsAreUsed) {
  std::vector<Spec> specs;
  // Starting at 100 gives ids of equal width, r.100 to r.129, whose text order is also their
  // numeric order.
  for (int i = 0; i < 30; ++i) specs.push_back({"r." + std::to_string(100 + i), "omega"});
  auto registry = crafted(specs);
  auto result = retrieve_instructions(registry, request_for("omega", false, 100000)).value();
  EXPECT_EQ(result.selected.size(), 24u);
}

// A number outside the trust range merely drops its hit, as a case above shows; a value that is
// not a number at all makes the whole retrieval fail.
TEST_F(RetrievalTest, AColumnOfTheWrongTypeIsADatabaseError) {
  auto registry = crafted({{"a.text", "alpha"}});
  ASSERT_TRUE(registry.connection.exec("UPDATE instruction_records SET trust = 'high'"));
  auto result = retrieve_instructions(registry, request_for("alpha"));
  ASSERT_FALSE(result);
  // get_if gives a null pointer when the error holds another alternative, so the check on the next
  // line has to precede the first use of `failure`.
  const auto* failure = std::get_if<IndexFailure>(&result.error().value);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->error.kind, "db_failed");
  EXPECT_TRUE(retrieval_error_text(result.error()).starts_with("instruction index database failed: "))
      << retrieval_error_text(result.error());
  // The statement was reset: the same registry serves the next retrieval.
  ASSERT_TRUE(registry.connection.exec("UPDATE instruction_records SET trust = 3"));
  // The restored number meets the minimum trust again, so the record is back.
  EXPECT_EQ(ids_of(retrieve_instructions(registry, request_for("alpha")).value()), std::vector<std::string>{"a.text"});
}

// The prompt "qqq" occurs in no record, so neither phrases nor full text contribute and the
// results come from the vectors alone. The ids tell what is special about each row.
TEST_F(RetrievalTest, TheSemanticListComesFromStoredEmbeddingsOfTheSameModel) {
  const std::string model = "openai/text-embedding-3-large";
  auto registry = crafted({{"s.match", "one"},
                           {"s.half", "two"},
                           {"s.zero", "three"},
                           {"s.short", "four"},
                           {"s.other-model", "five"},
                           {"s.nothing", "six"},
                           {"s.low-trust", "seven", T::Memory}},
                          {{"s.gone", "eight"}});
  // Upserts a record again, now with a vector and the model it is said to come from. The record is
  // looked up by id so that its content and trust stay as crafted wrote them, which matters for
  // s.low-trust: it must fail on its trust and not on a changed row.
  auto store = [&](const std::string& id, std::vector<float> vector, const std::string& as_model) {
    InstructionRecord r = record_of_spec({id, "eight"});  // s.gone, which only the database holds
    for (const auto& known : registry.records)
      if (known.instruction_id == id) r = known;
    ASSERT_TRUE(instruction_registry::upsert_instruction_record(registry.connection, r, as_model,
                                                                std::span<const float>(vector)).value());
  };
  store("s.match", {1, 0, 0}, model);
  store("s.half", {1, 1, 0}, model);
  store("s.zero", {0, 0, 0}, model);
  store("s.short", {1, 0}, model);
  store("s.other-model", {1, 0, 0}, "other/model");
  store("s.low-trust", {1, 0, 0}, model);
  store("s.gone", {1, 0, 0}, model);

  RetrievalRequest request = request_for("qqq");
  request.embeddingModel = model;
  // Twice the length of the stored {1, 0, 0}, in the same direction. Cosine similarity gives
  // s.match 1 and s.half 2 / (2 * sqrt 2), about 0.71. A plain dot product would be 2 for both and
  // could not tell them apart. The zero vector, the one of two elements, the other model, the
  // missing embedding, the low trust and the row without a record are left out.
  request.promptVector = std::vector<float>{2, 0, 0};
  EXPECT_EQ(ids_of(retrieve_instructions(registry, request).value()), (std::vector<std::string>{"s.match", "s.half"}));

  // A text that is not an array of numbers skips its row; a vector element beyond the 32-bit
  // range reads as infinity, whose NaN score keeps its row without upsetting the order.
  ASSERT_TRUE(registry.connection.exec(
      "UPDATE instruction_records SET embedding_json = '[1, \"a\", 0]' WHERE instruction_id = 's.half';"
      "UPDATE instruction_records SET embedding_model = 'openai/text-embedding-3-large', "
      "embedding_json = '[1e39, 0, 0]' WHERE instruction_id = 's.nothing'"));
  auto with_nan = ids_of(retrieve_instructions(registry, request).value());
  // Sorted because the place of the row with the NaN score is not part of what is checked, just
  // that both rows are present.
  std::sort(with_nan.begin(), with_nan.end());
  EXPECT_EQ(with_nan, (std::vector<std::string>{"s.match", "s.nothing"}));

  // A model name that is empty or made of blanks switches the semantic list off, although the
  // prompt vector is still set.
  for (const char* blank : {"", "  \t"}) {
    request.embeddingModel = blank;
    EXPECT_TRUE(retrieve_instructions(registry, request).value().selected.empty()) << blank;
  }
  // The model is valid again, so from here on the prompt vector is what empties the result: first
  // one of zero length, which has no direction to compare, then none.
  request.embeddingModel = model;
  request.promptVector = std::vector<float>{0, 0, 0};
  EXPECT_TRUE(retrieve_instructions(registry, request).value().selected.empty());
  request.promptVector.reset();
  EXPECT_TRUE(retrieve_instructions(registry, request).value().selected.empty());
}

// An entry at rank r of a list, counted from 1, adds 1 / (60 + r) to its id. The scores inside the
// lists serve at most for ranking and do not enter the sum, so lists with different scales can be
// combined.
TEST(ReciprocalRankFusion, Contributions) {
  const double first = 1.0 / 61, second = 1.0 / 62;
  // The arguments are the alias, lexical and semantic lists. "a" leads all three and gets 3/61;
  // "b" and "c" are second in one list each and get 1/62.
  auto fused = fuse_ranked_lists({{"a", 2.0}, {"b", 0.5}}, {{"a", -3.0}, {"c", -1.0}}, {{"a", 0.9}});
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].id, "a");
  EXPECT_DOUBLE_EQ(fused[0].score, 3 * first);
  EXPECT_EQ(fused[1].id, "b");  // b and c tie on 1/62: by id
  EXPECT_DOUBLE_EQ(fused[1].score, second);
  EXPECT_EQ(fused[2].id, "c");

  // The alias list is ranked by score, ties by id; the lexical list keeps its order.
  fused = fuse_ranked_lists({{"z", 0.5}, {"y", 2.0}, {"x", 2.0}}, {{"q", 5.0}, {"p", 1.0}}, {});
  // Looked up by id so that these checks do not depend on the fused order. An id missing from the
  // result would read as 0 and fail its comparison.
  std::map<std::string, double> by_id;
  for (const auto& e : fused) by_id[e.id] = e.score;
  EXPECT_DOUBLE_EQ(by_id["x"], first);
  EXPECT_DOUBLE_EQ(by_id["y"], second);
  EXPECT_DOUBLE_EQ(by_id["z"], 1.0 / 63);
  EXPECT_DOUBLE_EQ(by_id["q"], first);
  EXPECT_DOUBLE_EQ(by_id["p"], second);
  EXPECT_EQ(fused[0].id, "q");  // q and x tie on 1/61: by id
  EXPECT_EQ(fused[1].id, "x");
}

// The three text helpers are checked directly, without a registry.
TEST(RetrievalText, QueryTextImageRequestsAndTokenEstimates) {
  // Terms are distinct by exact spelling, so "Hello" and "hello" both stay, and a letter outside
  // ASCII does not split its word.
  EXPECT_EQ(lexical_query_text("Hello, hello w\u00f6rld 42!"), "\"Hello\" OR \"hello\" OR \"w\u00f6rld\" OR \"42\"");
  EXPECT_EQ(lexical_query_text("again Again again"), "\"again\" OR \"Again\"");
  // Distinct terms up to the limit, in first-seen order; later new ones are dropped, repeats of
  // kept ones cost nothing.
  std::string prompt, expected;
  // Runs one past the limit, so the last new word must be missing from the query. "w0" is repeated
  // after each word; if repeats used up places, about half of the expected terms would be lost.
  for (std::size_t i = 0; i <= kLexicalTermLimit; ++i) {
    prompt += "w" + std::to_string(i) + " w0 ";
    if (i < kLexicalTermLimit) expected += (i ? " OR \"w" : "\"w") + std::to_string(i) + "\"";
  }
  EXPECT_EQ(lexical_query_text(prompt), expected);
  // Quotes, parentheses and the star separate words and do not reach the query. Quoting each term
  // keeps NEAR and "or" plain words for SQLite's full-text search, where NEAR is otherwise an
  // operator.
  EXPECT_EQ(lexical_query_text("say \"NEAR\" or (x*)"), "\"say\" OR \"NEAR\" OR \"or\" OR \"x\"");
  EXPECT_EQ(lexical_query_text(" -- ?! "), "");

  // True takes a verb of making together with a singular picture noun, both as whole words and in
  // either letter case.
  const std::vector<std::pair<std::string, bool>> image_cases = {
      {"make a thumbnail for the video", true},
      {"Generate an IMAGE", true},
      {"show me the images", false},
      {"make some images", false},        // plural noun
      {"redraw the logo", false},         // redraw is not draw
      {"look at this photo", false},      // a noun without a verb
      {"draw-a-logo", true},              // dashes separate words
      {"", false},
  };
  for (const auto& [prompt, expected] : image_cases) EXPECT_EQ(is_image_request(prompt), expected) << prompt;

  const std::vector<std::pair<std::string, std::uint64_t>> token_cases = {
      {"", 0}, {"abcd", 1}, {"abcde", 2}, {"\u00e9\u00e9\u00e9\u00e9", 1}, {"\U0001F600", 1}, {filler(2327), 582}};
  for (const auto& [text, expected] : token_cases) EXPECT_EQ(estimate_tokens(text), expected) << text;
}

}  // namespace
}  // namespace orrivel::instruction_retrieval
