/*
 * Exercises strict argument validation at three levels: the public entry point, the rule engine
 * and the matching of single values. Validation first asks whether the arguments are an object,
 * then whether a legacy userConfirmed is a boolean, and then applies the tool's rule. That rule
 * checks the keys and their values, or passes the arguments to a typed reader, and may add a
 * condition across fields. A tool with no rule is refused. Most engine tests hand their own rules
 * to judge_args, so they do not depend on which rules the real table lists.
 */
#include "bridge/tools/validation.h"

#include <string>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/tools/arg_rules.h"
#include "bridge/tools/catalog.h"

namespace orrivel::tools {
namespace {

using nlohmann::json;

// The entry point reports all three failures with the code "invalid_args", so these texts are what
// tells the cases apart.
constexpr std::string_view kNotObject = "local tool args must be an object";
constexpr std::string_view kBadConfirm = "legacy userConfirmed compatibility input must be a boolean when present";
constexpr std::string_view kFailed = "local tool arguments failed strict validation";

// On a parse failure the expectation is recorded and null is returned, which lets the calling
// table go on.
json parse(std::string_view text) {
  auto parsed = orrivel::json::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json();
}

// Counts units, not bytes: a three-byte unit repeated 4 times gives 12 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Reads the error only when the status is false, so a success can be compared as plain text too.
std::string message_of(const Status& s) { return s ? std::string("ok") : s.error().message; }

// Runs over the whole catalogue because these two checks must give the same answer for each tool,
// with or without a rule of its own.
TEST(StrictValidation, EntryMessagesComeInTheirOrder) {
  for (const auto& tool : local_tool_catalogue()) {
    SCOPED_TRACE(std::string(tool.name));
    for (const char* not_object : {"[]", R"("text")", "null", "3", "true"}) {
      const auto r = validate_local_tool_args(parse(not_object), tool.name);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (ErrorRecord{"invalid_args", std::string(kNotObject)}));
    }
    // The legacy key is judged before the tool's own rule, whatever that rule is.
    for (const char* bad :
         {R"({"userConfirmed":null})", R"({"userConfirmed":"yes","x":1})", R"({"userConfirmed":1})"}) {
      // The second input also has an unknown key x, yet the message is still the one about
      // userConfirmed. That shows the legacy check comes before the key rule.
      const auto r = validate_local_tool_args(parse(bad), tool.name);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (ErrorRecord{"invalid_args", std::string(kBadConfirm)}));
    }
  }
}

TEST(StrictValidation, ANameWithoutARuleIsRefused) {
  for (const std::string_view name : {"payments.execute", "", "files.read ", "weather.get"}) {
    const auto r = validate_local_tool_args(json::object(), name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ErrorRecord{"invalid_args", std::string(kFailed)}));
  }
  // Catalogue tools are refused too until their rule is listed: none is ever let through unchecked.
  for (const auto& tool : local_tool_catalogue()) {
    // Tools that have a rule are skipped, since an empty object may be valid for them. The loop
    // therefore needs no change as rules are added to the table.
    if (find_tool_rule(tool.name) != nullptr) continue;
    EXPECT_EQ(message_of(validate_local_tool_args(json::object(), tool.name)), kFailed) << tool.name;
  }
}

TEST(StrictValidation, RuleTableNamesCatalogueToolsOnceEach) {
  for (const auto& rule : local_tool_rules()) {
    EXPECT_NE(find_local_tool(rule.tool), nullptr) << rule.tool;
    // Lookup by name returns one address, so if a tool were listed twice, at least one of its two
    // entries would differ from the result and fail.
    EXPECT_EQ(find_tool_rule(rule.tool), &rule) << rule.tool << " listed twice";
  }
}

// ---- The engine, on rules shaped like the catalogue's ----

constexpr FieldRule kWriteFields[] = {
    {.key = "path", .required = true, .value = form::path()},
    {.key = "content", .required = true, .value = form::bytes(0, 1048576)},
    kUserConfirmedField,
};
// The legacy key is not among these fields, which is what lets the cases below show that a rule of
// kind only_named refuses it.
constexpr FieldRule kNotifyField[] = {{.key = "text", .required = true, .value = form::text(4000)}};
constexpr FieldRule kReadFields[] = {
    {.key = "path", .required = true, .value = form::path()},
    {.key = "offset", .value = form::positive_integer()},
    {.key = "limit", .value = form::positive_integer()},
};

// These rules are passed to judge_args by pointer, so their tool names serve as labels in failure
// messages and are not looked up.
constexpr ToolRule kNoKeys{.tool = "time.now", .key_rule = KeyRule::no_keys};
constexpr ToolRule kOnlyText{.tool = "telegram.notify", .key_rule = KeyRule::only_named, .fields = kNotifyField};
constexpr ToolRule kWrite{.tool = "files.write", .key_rule = KeyRule::within_set, .fields = kWriteFields};
constexpr ToolRule kRead{.tool = "files.read", .key_rule = KeyRule::within_set, .fields = kReadFields};

TEST(StrictValidation, KeyRules) {
  struct Case {
    const ToolRule* rule;
    std::string_view arguments;
    ArgsVerdict expected;
  };
  // The expected verdict names the first check that fails. A null userConfirmed gives
  // user_confirmed_not_boolean even for kWrite, which lists the key as a field, and even when
  // there is no rule at all. A valid boolean passes that first check but is still refused by rules
  // that do not list the key, such as kNoKeys.
  const Case cases[] = {
      {&kNoKeys, "{}", ArgsVerdict::accepted},
      {&kNoKeys, R"({"userConfirmed":true})", ArgsVerdict::rule_failed},
      {&kNoKeys, R"({"x":1})", ArgsVerdict::rule_failed},
      {&kOnlyText, R"({"text":"hi"})", ArgsVerdict::accepted},
      {&kOnlyText, R"({"text":"hi","userConfirmed":true})", ArgsVerdict::rule_failed},
      {&kOnlyText, R"({})", ArgsVerdict::rule_failed},
      {&kOnlyText, R"({"other":"hi"})", ArgsVerdict::rule_failed},
      {&kOnlyText, R"({"text":" "})", ArgsVerdict::rule_failed},
      {&kWrite, R"({"path":"/a","content":"","userConfirmed":true})", ArgsVerdict::accepted},
      {&kWrite, R"({"path":"/a","content":"x","userConfirmed":false})", ArgsVerdict::accepted},
      {&kWrite, R"({"path":"/a"})", ArgsVerdict::rule_failed},
      {&kWrite, R"({"path":"/a","content":"x","mode":"0644"})", ArgsVerdict::rule_failed},
      {&kWrite, R"({"path":"/a","content":null})", ArgsVerdict::rule_failed},
      {&kWrite, R"({"path":"/a","content":"x","userConfirmed":null})", ArgsVerdict::user_confirmed_not_boolean},
      {&kRead, R"({"path":"/a","offset":100000001})", ArgsVerdict::accepted},
      {&kRead, R"({"path":"/a","offset":0})", ArgsVerdict::rule_failed},
      {&kRead, R"({"path":"/a","limit":2.0})", ArgsVerdict::rule_failed},
      {&kRead, R"({"limit":5})", ArgsVerdict::rule_failed},
      {&kRead, R"([])", ArgsVerdict::not_an_object},
      {nullptr, R"({})", ArgsVerdict::rule_failed},
      {nullptr, R"({"userConfirmed":[]})", ArgsVerdict::user_confirmed_not_boolean},
  };
  for (const auto& c : cases) {
    // The rule may be null here, so the failure text must not read its tool name without checking.
    EXPECT_EQ(judge_args(parse(c.arguments), c.rule), c.expected)
        << (c.rule ? c.rule->tool : "(no rule)") << ' ' << c.arguments;
  }
}

bool repo_request(const json& args) {
  // Stands in for a git request reader: refuses every key but its two fields.
  for (auto it = args.begin(); it != args.end(); ++it) {
    // Since userConfirmed is not one of the two names, this reader would refuse it. An accepted
    // call that contained the key therefore proves it was removed beforehand.
    if (it.key() != "repoPath" && it.key() != "staged") return false;
  }
  return args.contains("repoPath") && args["repoPath"].is_string();
}

// A condition that no single field rule can express: each key may be optional while an empty
// object is still refused.
bool at_least_one_key(const json& args) { return !args.empty(); }

TEST(StrictValidation, TypedRequestsSeeTheArgumentsWithoutTheLegacyKey) {
  constexpr ToolRule typed{.tool = "git.status", .key_rule = KeyRule::typed_request, .typed_request = repo_request};
  EXPECT_EQ(judge_args(parse(R"({"repoPath":"/r","userConfirmed":true})"), &typed), ArgsVerdict::accepted);
  EXPECT_EQ(judge_args(parse(R"({"repoPath":"/r"})"), &typed), ArgsVerdict::accepted);
  EXPECT_EQ(judge_args(parse(R"({"repoPath":"/r","extra":1})"), &typed), ArgsVerdict::rule_failed);
  // Once the legacy key is removed the reader sees an empty object, so the call fails for want of
  // repoPath and not because of the key itself.
  EXPECT_EQ(judge_args(parse(R"({"userConfirmed":true})"), &typed), ArgsVerdict::rule_failed);
  // A typed rule without a reader function is refused, although the same arguments are accepted
  // when the reader is set.
  constexpr ToolRule no_reader{.tool = "git.status", .key_rule = KeyRule::typed_request};
  EXPECT_EQ(judge_args(parse(R"({"repoPath":"/r"})"), &no_reader), ArgsVerdict::rule_failed);
}

TEST(StrictValidation, CrossFieldConditionsRunAfterTheKeyRule) {
  // Static, because a constexpr rule that refers to this array needs it to have static storage;
  // the same array as a plain local would not compile.
  static constexpr FieldRule optional_flag[] = {{.key = "flag", .value = form::boolean()}};
  static constexpr ToolRule rule{.tool = "t", .key_rule = KeyRule::within_set, .fields = optional_flag,
                          .conditions = at_least_one_key};
  EXPECT_EQ(judge_args(parse(R"({"flag":true})"), &rule), ArgsVerdict::accepted);
  // The key rule alone would accept the empty object, since flag is optional; the condition is
  // what refuses it. The next case is the reverse: {"flag":1} is not empty and meets the
  // condition, but its value is not a boolean.
  EXPECT_EQ(judge_args(parse(R"({})"), &rule), ArgsVerdict::rule_failed);
  EXPECT_EQ(judge_args(parse(R"({"flag":1})"), &rule), ArgsVerdict::rule_failed);
}

constexpr std::string_view kModes[] = {"quick_reply", "single_step"};
// Element rules are handed to array_of by address, so they must outlive the array rules that point
// to them; namespace scope ensures that.
constexpr ValueRule kShortText = form::text(3);
constexpr ValueRule kPathElement = form::path();

TEST(StrictValidation, ValueVocabulary) {
  // With three bytes to each character, character limits and byte limits give different answers:
  // 4000 of these pass text(4000) although they take 12000 bytes.
  const std::string three_byte = "\xe2\x82\xac";  // U+20AC, three UTF-8 bytes
  struct Case {
    const char* label;
    ValueRule rule;
    json value;
    bool expected;
  };
  // Each bound is tested on both sides. For bytes, 341 x 3 = 1023 fits into 1024 and 342 x 3 =
  // 1026 does not; for paths, 1365 x 3 = 4095 fits and 1366 x 3 = 4098 exceeds the limit of 4096.
  // Blanks are trimmed only to decide whether a text is blank, so "  a " still counts as 4
  // characters against a limit of 3. Strings containing NUL are built with an explicit length, or
  // they would end early.
  const Case cases[] = {
      // text <= N: not blank after trimming, counted in scalars of the untrimmed string.
      {"4000 three-byte chars", form::text(4000), repeat(three_byte, 4000), true},
      {"4001 ASCII chars", form::text(4000), repeat("a", 4001), false},
      {"4000 ASCII chars", form::text(4000), repeat("a", 4000), true},
      {"one space", form::text(10), " ", false},
      {"empty", form::text(10), "", false},
      {"NEL only", form::text(10), "\xc2\x85", false},
      {"ideographic space only", form::text(10), "\xe3\x80\x80", false},
      {"NUL is not white space", form::text(10), std::string(1, '\0'), true},
      {"blanks count toward the bound", form::text(3), "  a ", false},
      {"2 four-byte chars", form::text(2), "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", true},
      {"3 four-byte chars", form::text(2), "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", false},
      {"ill-formed bytes count one each", form::free_text(2), "\xff\xfe", true},
      {"three ill-formed bytes", form::free_text(2), "\xff\xfe\xfd", false},
      {"null", form::text(10), nullptr, false},
      {"number", form::text(10), 5, false},
      // free text and non-empty text.
      {"free: one space", form::free_text(4), " ", true},
      {"free: empty", form::free_text(4), "", true},
      {"free: over", form::free_text(4), "abcde", false},
      {"non-empty: one space", form::non_empty_text(4), " ", true},
      {"non-empty: empty", form::non_empty_text(4), "", false},
      {"non-empty: 4 three-byte chars", form::non_empty_text(4), repeat(three_byte, 4), true},
      {"non-empty: 5 three-byte chars", form::non_empty_text(4), repeat(three_byte, 5), false},
      // Byte bounds.
      {"341 three-byte chars in 1024 bytes", form::text_bytes(1024), repeat(three_byte, 341), true},
      {"342 three-byte chars in 1024 bytes", form::text_bytes(1024), repeat(three_byte, 342), false},
      {"bytes: blank", form::text_bytes(10), "   ", false},
      {"byte string: one space", form::byte_string(4), " ", true},
      {"byte string: empty", form::byte_string(4), "", false},
      {"byte string: 2 x 3 bytes", form::byte_string(4), repeat(three_byte, 2), false},
      {"bytes 0..2: empty", form::bytes(0, 2), "", true},
      // path and absolute path.
      {"path of 4095 bytes", form::path(), repeat(three_byte, 1365), true},
      {"path of 4098 bytes", form::path(), repeat(three_byte, 1366), false},
      {"path of 4096 ASCII", form::path(), repeat("p", 4096), true},
      {"path of 4097 ASCII", form::path(), repeat("p", 4097), false},
      {"path with NUL", form::path(), std::string("/a\0b", 4), false},
      {"path of spaces", form::path(), "  ", false},
      {"relative path", form::path(), "notes/a.txt", true},
      {"absolute", form::absolute_path(), "/home/u", true},
      {"root alone", form::absolute_path(), "/", true},
      {"relative", form::absolute_path(), "home/u", false},
      {"leading blank", form::absolute_path(), " /home", false},
      {"tilde", form::absolute_path(), "~/x", false},
      // one_of and boolean.
      {"one of: member", form::one_of(kModes), "single_step", true},
      {"one of: other case", form::one_of(kModes), "Single_step", false},
      {"one of: null", form::one_of(kModes), nullptr, false},
      {"boolean true", form::boolean(), true, true},
      {"boolean null", form::boolean(), nullptr, false},
      {"boolean as text", form::boolean(), "true", false},
      {"boolean as 0", form::boolean(), 0, false},
      // arrays.
      {"array of 4", form::array_of(1, 4, &kPathElement), json::array({"/a", "/b", "/c", "/d"}), true},
      {"array of 5", form::array_of(1, 4, &kPathElement), json::array({"/a", "/b", "/c", "/d", "/e"}), false},
      {"empty array", form::array_of(1, 4, &kPathElement), json::array(), false},
      {"blank element", form::array_of(0, 4, &kPathElement), json::array({"/a", " "}), false},
      {"number element", form::array_of(0, 4, &kShortText), json::array({"ab", 1}), false},
      {"any elements", form::array_of(0, 2, nullptr), json::array({1, nullptr}), true},
      {"not an array", form::array_of(0, 4, &kShortText), "ab", false},
      {"custom without a check", form::custom(nullptr), "x", false},
  };
  // The label is printed because many values are too long, blank or ill-formed to identify the
  // failing case.
  for (const auto& c : cases) EXPECT_EQ(value_matches(c.value, c.rule), c.expected) << c.label;
}

// Whether a number counts as an integer depends on how the JSON reader stored it, not on its
// mathematical value. This is why 2.0 and 2e0 are refused although both equal 2, which lies within
// the range.
TEST(StrictValidation, IntegersAsTheReaderHoldsThem) {
  struct Case {
    std::string_view number;
    bool in_1_to_20;
    bool non_negative;
  };
  // The two largest numbers sit on either side of the 64-bit limit: 18446744073709551615 is the
  // highest unsigned value and is still held exactly, while one more becomes a float and is
  // refused.
  const Case cases[] = {
      {"1", true, true},
      {"20", true, true},
      {"21", false, true},
      {"0", false, true},
      {"2.0", false, false},
      {"2e0", false, false},
      {"-1", false, false},
      {"-0", false, false},  // the reader holds -0 as a float
      {"18446744073709551615", false, true},
      {"18446744073709551616", false, false},  // beyond 64 bits: a float
  };
  for (const auto& c : cases) {
    const json value = parse(c.number);
    EXPECT_EQ(value_matches(value, form::integer(1, 20)), c.in_1_to_20) << c.number;
    // The range spans every unsigned 64-bit value, so only the sign and the kind of number can
    // fail it. For -1 the sign has to be looked at before any conversion: cast to unsigned it
    // would become the upper bound itself and pass.
    EXPECT_EQ(value_matches(value, form::integer(0, UINT64_MAX)), c.non_negative) << c.number;
  }
  // Values built in code hold small integers signed; they mean the same numbers.
  EXPECT_TRUE(value_matches(json(5), form::integer(1, 20)));
  EXPECT_FALSE(value_matches(json(-5), form::integer(0, 20)));
  EXPECT_FALSE(value_matches(json(nullptr), form::integer(0, 20)));
  EXPECT_FALSE(value_matches(json("5"), form::integer(0, 20)));
  EXPECT_TRUE(value_matches(parse("100000001"), form::positive_integer()));
}

}  // namespace
}  // namespace orrivel::tools
