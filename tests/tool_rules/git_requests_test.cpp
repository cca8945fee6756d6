/*
 * Tests how git requests are read into typed records, either from a JSON value by the deserialize
 * functions or straight from text by the parse functions. Successful reads are compared as whole
 * records, so a wrong default in any field shows. Failures are mostly compared as exact messages,
 * which makes their wording part of what these tests hold fixed. The helper parse builds the JSON
 * values and error_of turns a result into one comparable string.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/git_tools/requests.h"
#include "bridge/json_strict.h"

namespace orrivel::git_tools {
namespace {

using nlohmann::json;

// The reader is called by its full name because plain json means the nlohmann type here.
// EXPECT_TRUE records a failure without stopping, so a text that does not parse yields a JSON null
// instead of a dereferenced empty result, and the failure prints the text.
json parse(std::string_view text) {
  auto parsed = orrivel::json::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json();
}

// Joins kind and message so that one comparison covers both. A success gives "ok", so a request
// that was wrongly accepted shows up as a readable mismatch.
template <class R>
std::string error_of(const Result<R>& r) {
  return r ? std::string("ok") : r.error().kind + ": " + r.error().message;
}

// Leaves optional fields out to pin their defaults: false for staged and all, empty for paths,
// nullopt for initialBranch, remote and target.
TEST(GitRequests, ReadEveryFieldWithDefaults) {
  EXPECT_EQ(*deserialize_git_status_request(parse(R"({"repoPath":"/r"})")), GitStatusRequest{"/r"});

  // The extra parentheses are needed because the macro would take the commas inside the braces as
  // separators between its arguments. The status record above has one field and no comma, so it
  // does without.
  EXPECT_EQ(*deserialize_git_diff_request(parse(R"({"repoPath":"/r"})")), (GitDiffRequest{"/r", false, {}}));
  // The keys are in another order than the record's fields, which shows that an object is read by
  // name.
  EXPECT_EQ(*deserialize_git_diff_request(parse(R"({"paths":["a","b"],"staged":true,"repoPath":"/r"})")),
            (GitDiffRequest{"/r", true, {"a", "b"}}));

  EXPECT_EQ(*deserialize_git_init_request(parse(R"({"repoPath":"/r"})")), (GitInitRequest{"/r", std::nullopt}));
  EXPECT_EQ(*deserialize_git_init_request(parse(R"({"repoPath":"/r","initialBranch":"main"})")),
            (GitInitRequest{"/r", "main"}));
  // Null for an optional text is its absence.
  EXPECT_EQ(*deserialize_git_init_request(parse(R"({"repoPath":"/r","initialBranch":null})")),
            (GitInitRequest{"/r", std::nullopt}));

  EXPECT_EQ(*deserialize_git_commit_request(parse(R"({"repoPath":"/r","message":"m"})")),
            (GitCommitRequest{"/r", "m", {}, false}));
  EXPECT_EQ(*deserialize_git_commit_request(parse(R"({"repoPath":"/r","message":"m","paths":["x"],"all":true})")),
            (GitCommitRequest{"/r", "m", {"x"}, true}));

  EXPECT_EQ(*deserialize_routine_push_request(parse(R"({"repoPath":"/r","remote":"up"})")),
            (RoutinePushRequest{"/r", "up"}));

  const auto rewrite =
      deserialize_destructive_git_request(parse(R"({"repoPath":"/r","operation":"delete_branch","target":"old"})"));
  // ASSERT stops the test here if the read failed, so the next line does not dereference an empty
  // result.
  ASSERT_TRUE(rewrite.has_value());
  EXPECT_EQ(*rewrite, (DestructiveGitRequest{"/r", DestructiveGitOperation::delete_branch, "old", std::nullopt}));
}

// Casts the index to the enum, so the list must follow the enumerators from value 0 upward: index
// 1 has to be reset_hard. Inserting or reordering an enumerator without changing this list fails
// the test. Parsing is matched by case and gives nullopt for an unknown name.
TEST(GitRequests, OperationNamesInOrder) {
  const std::vector<std::string> names = {"force_push_with_lease", "reset_hard", "clean_untracked", "delete_branch"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto op = static_cast<DestructiveGitOperation>(i);
    EXPECT_EQ(serialize_git_rewrite_operation(op), names[i]);
    EXPECT_EQ(parse_git_rewrite_operation(names[i]), op);
  }
  EXPECT_EQ(parse_git_rewrite_operation("Reset_hard"), std::nullopt);
  EXPECT_EQ(parse_git_rewrite_operation("rebase"), std::nullopt);
}

TEST(GitRequests, RefusalsNameTheFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A value of the wrong type at the top is reported against the struct, one inside a field
  // against the type of that field. An unknown field is refused even though the required one is
  // present.
  const std::vector<Case> status = {
      {R"({})", "parse: missing field `repoPath`"},
      {R"({"repoPath":"/r","userConfirmed":true})", "parse: unknown field `userConfirmed`, expected `repoPath`"},
      {R"({"repoPath":null})", "parse: invalid type: null, expected a string"},
      {R"({"repoPath":7})", "parse: invalid type: integer `7`, expected a string"},
      {R"("/r")", "parse: invalid type: string \"/r\", expected struct GitStatusRequest"},
  };
  for (const auto& c : status) EXPECT_EQ(error_of(deserialize_git_status_request(parse(c.text))), c.error) << c.text;

  EXPECT_EQ(error_of(deserialize_git_commit_request(parse(R"({"repoPath":"/r"})"))),
            "parse: missing field `message`");
  // A boolean with a default may be left out but not given as null, unlike the optional text
  // initialBranch, where null counts as absent.
  EXPECT_EQ(error_of(deserialize_git_diff_request(parse(R"({"repoPath":"/r","staged":null})"))),
            "parse: invalid type: null, expected a boolean");
  EXPECT_FALSE(deserialize_git_diff_request(parse(R"({"repoPath":"/r","paths":"a"})")));
  EXPECT_FALSE(deserialize_git_diff_request(parse(R"({"repoPath":"/r","paths":[1]})")));
  EXPECT_FALSE(deserialize_git_commit_request(parse(R"({"repoPath":"/r","message":"m","all":"yes"})")));
  EXPECT_FALSE(deserialize_routine_push_request(parse(R"({"repoPath":"/r","remote":1})")));
  EXPECT_EQ(error_of(deserialize_routine_push_request(parse(R"({"repoPath":"/r","force":true})"))),
            "parse: unknown field `force`, expected `repoPath` or `remote`");
  // target is absent as well, but being optional it is not reported; the message names the
  // required field.
  EXPECT_EQ(error_of(deserialize_destructive_git_request(parse(R"({"repoPath":"/r"})"))),
            "parse: missing field `operation`");
  EXPECT_EQ(error_of(deserialize_destructive_git_request(parse(R"({"repoPath":"/r","operation":"rebase"})"))),
            "parse: unknown variant `rebase`, expected one of `force_push_with_lease`, `reset_hard`, "
            "`clean_untracked`, `delete_branch`");
  EXPECT_FALSE(deserialize_destructive_git_request(parse(R"({"repoPath":"/r","operation":1})")));
  // An operation is accepted as a string, not as an object with the name for its key.
  EXPECT_FALSE(deserialize_destructive_git_request(parse(R"({"repoPath":"/r","operation":{"reset_hard":null}})")));
}

// A repeated key cannot survive into a parsed value, so it is refused where text is read, at
// any position and whether or not the two values agree.
TEST(GitRequests, RepeatedKeysRefusedInText) {
  // The column is that of the second key's closing quote: the brace is column 1, the first key
  // fills 2 to 11, the colon is 12, the value 13 to 16, the comma 17 and the second key 18 to 27.
  EXPECT_EQ(error_of(parse_git_status_request(R"({"repoPath":"/a","repoPath":"/a"})")),
            "parse: duplicate field `repoPath` at line 1 column 27");
  EXPECT_FALSE(parse_git_diff_request(R"({"repoPath":"/r","staged":false,"staged":true})"));
  EXPECT_FALSE(parse_git_init_request(R"({"initialBranch":"a","repoPath":"/r","initialBranch":"b"})"));
  EXPECT_FALSE(parse_git_commit_request(R"({"repoPath":"/r","message":"m","message":"n"})"));
  EXPECT_FALSE(parse_routine_push_request(R"({"repoPath":"/r","remote":"a","remote":"b"})"));
  EXPECT_FALSE(parse_destructive_git_request(
      R"({"repoPath":"/r","operation":"reset_hard","operation":"clean_untracked"})"));
  // The same texts without the repetition read.
  EXPECT_TRUE(parse_git_status_request(R"({"repoPath":"/a"})"));
  EXPECT_EQ(*parse_destructive_git_request(R"({"repoPath":"/r","operation":"reset_hard"})"),
            (DestructiveGitRequest{"/r", DestructiveGitOperation::reset_hard, std::nullopt, std::nullopt}));
  // The object ends at column 17 and a space follows, so the stray x stands at 19. Text after a
  // complete value is refused, not ignored.
  EXPECT_EQ(error_of(parse_git_status_request(R"({"repoPath":"/a"} x)")),
            "parse: trailing characters at line 1 column 19");
}

// A request may also be an array whose elements fill the fields by position. Optional fields at
// the end may be left out, so one element is enough for a push. For the destructive request the
// message asks for 2 elements, the required repoPath and operation, although the record has four
// fields. An element beyond the last field is refused.
TEST(GitRequests, ArrayFormInFieldOrder) {
  EXPECT_EQ(*deserialize_routine_push_request(parse(R"(["/r"])")), (RoutinePushRequest{"/r", std::nullopt}));
  EXPECT_EQ(*deserialize_routine_push_request(parse(R"(["/r","up"])")), (RoutinePushRequest{"/r", "up"}));
  EXPECT_EQ(*deserialize_destructive_git_request(parse(R"(["/r","reset_hard","HEAD~1"])")),
            (DestructiveGitRequest{"/r", DestructiveGitOperation::reset_hard, "HEAD~1", std::nullopt}));
  EXPECT_EQ(error_of(deserialize_destructive_git_request(parse(R"(["/r"])"))),
            "parse: invalid length 1, expected struct DestructiveGitRequest with 2 elements");
  EXPECT_EQ(error_of(deserialize_git_status_request(parse(R"([])"))),
            "parse: invalid length 0, expected struct GitStatusRequest with 1 element");
  EXPECT_EQ(error_of(deserialize_routine_push_request(parse(R"(["/r","up","extra"])"))),
            "parse: invalid length 3, expected fewer elements in array");
}

}  // namespace
}  // namespace orrivel::git_tools
