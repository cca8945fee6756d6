/*
 * Pins the exact sentences that explain why a tool call was rejected. Each case parses its
 * arguments, looks up the tool's definition and hands both to check_args_against_schema, which
 * compares the argument names with those in the input schema. The explanation names unexpected and
 * missing arguments, falls back to a general remark about type or range, and ends with the
 * accepted names. Further tests cover the cutting of long names and definitions whose schema is
 * not the catalogue's own.
 */
#include "bridge/tools/rejection.h"

#include <string>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"

namespace orrivel::tools {
namespace {

// A parse failure is recorded and a null value returned, so a mistyped test input does not
// dereference an empty result.
nlohmann::json args(std::string_view text) {
  auto parsed = orrivel::json::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : nlohmann::json();
}

// An unknown tool fails the expectation and yields an empty string, which keeps the remaining
// cases of the table running.
std::string explain(std::string_view tool, std::string_view arguments) {
  const ToolDefinition* def = find_local_tool(tool);
  EXPECT_NE(def, nullptr) << tool;
  return def ? check_args_against_schema(*def, args(arguments)) : std::string();
}

// The leading space belongs to the text, because the hint is appended directly after the final
// full stop of the message.
constexpr std::string_view kHint =
    " librarian.search only queries what is already indexed. To reach a folder, first call librarian.index with "
    R"({"root":"<absolute path>"}, then call librarian.search with {"query":"<terms>"}.)";

TEST(RejectionExplanation, Messages) {
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    std::string expected;
  };
  // Unexpected and accepted names appear in byte order, whatever order the call or schema used:
  // the first case sends zeta before file but reports 'file', 'zeta'. The hint depends on the tool
  // as well as the name, so Folder brings it for librarian.search and not for files.search. Folder
  // and DIRECTORY both trigger it, so capitals do not hide a location word.
  const Case cases[] = {
      {"files.read", R"({"zeta":1,"file":"/a"})",
       "files.read rejected: unexpected argument 'file', 'zeta'; missing required argument 'path'. It accepts only "
       "'limit', 'offset', 'path'."},
      {"librarian.search", R"({"query":"q","Folder":"/home"})",
       "librarian.search rejected: unexpected argument 'Folder'. It accepts only 'limit', 'query'." +
           std::string(kHint)},
      // The hint needs a location word; other unexpected names get none.
      {"librarian.search", R"({"query":"q","colour":"red"})",
       "librarian.search rejected: unexpected argument 'colour'. It accepts only 'limit', 'query'."},
      {"librarian.search", R"({"DIRECTORY":"/x"})",
       "librarian.search rejected: unexpected argument 'DIRECTORY'; missing required argument 'query'. It accepts "
       "only 'limit', 'query'." + std::string(kHint)},
      {"files.search", R"({"query":"q","path":"/","Folder":"/home"})",
       "files.search rejected: unexpected argument 'Folder'. It accepts only 'caseSensitive', 'includeIgnored', "
       "'maxResults', 'path', 'query', 'suffix'."},
      {"files.read", R"({"path":"/a","limit":0})",
       "files.read rejected: an argument value was the wrong type or out of range. It accepts only 'limit', "
       "'offset', 'path'."},
      {"time.now", R"({"x":1})", "time.now rejected: unexpected argument 'x'. It accepts only ."},
      {"files.read", R"([{"path":"/a"}])", "files.read requires a JSON object of arguments"},
      {"files.read", R"("path")", "files.read requires a JSON object of arguments"},
      // Missing names keep the schema's order, which is not byte order.
      {"mail.draft", R"({})",
       "mail.draft rejected: missing required argument 'to', 'subject', 'body'. It accepts only 'account', 'bcc', "
       "'body', 'cc', 'subject', 'to'."},
      // Faults inside nested values are not examined.
      {"documents.replace", R"({"sourcePath":"/a","outputPath":"/b","edits":[{"bogus":1}]})",
       "documents.replace rejected: an argument value was the wrong type or out of range. It accepts only 'edits', "
       "'outputPath', 'sourcePath', 'userConfirmed'."},
      // A legacy key the schema does not list is named once the call failed for another reason.
      {"git.status", R"({"repoPath":"/r","userConfirmed":true,"extra":1})",
       "git.status rejected: unexpected argument 'extra', 'userConfirmed'. It accepts only 'repoPath'."},
  };
  for (const auto& c : cases) EXPECT_EQ(explain(c.tool, c.arguments), c.expected) << c.tool << ' ' << c.arguments;
}

// A name can come from the caller at any length, so the message repeats at most 64 characters of
// it. No ellipsis marks the cut.
TEST(RejectionExplanation, NamesAreCutToSixtyFourCharacters) {
  const std::string ascii(70, 'k');
  EXPECT_EQ(explain("time.now", "{\"" + ascii + "\":1}"),
            "time.now rejected: unexpected argument '" + std::string(64, 'k') + "'. It accepts only .");
  // Characters, not bytes: a two-byte letter is never split.
  std::string wide;
  // Each letter takes two bytes, so the name is 140 bytes long and the expected cut is 128. A
  // limit of 64 bytes would keep just 32 letters and fail.
  for (int i = 0; i < 70; ++i) wide += "\xc3\xa9";
  std::string cut;
  for (int i = 0; i < 64; ++i) cut += "\xc3\xa9";
  EXPECT_EQ(explain("time.now", "{\"" + wide + "\":1}"),
            "time.now rejected: unexpected argument '" + cut + "'. It accepts only .");
}

TEST(RejectionExplanation, DefinitionsOutsideTheCatalogueAreReadFromTheirOwnSchema) {
  ToolDefinition def = *find_local_tool("files.read");
  def.name = "custom.tool";
  // The required list mixes in a number and a name that has no property. The 7 is skipped, while
  // "c" is still reported as missing although the list of accepted names does not contain it.
  def.input_schema = R"({"type":"object","properties":{"b":{},"a":{}},"required":["a",7,"c"]})";
  EXPECT_EQ(check_args_against_schema(def, args(R"({"b":1})")),
            "custom.tool rejected: missing required argument 'a', 'c'. It accepts only 'a', 'b'.");

  // Containers of the wrong kind count as empty: the array gives no accepted names and the object
  // gives no required ones, so x is unexpected and nothing is missing.
  def.input_schema = R"({"type":"object","properties":[],"required":{}})";
  EXPECT_EQ(check_args_against_schema(def, args(R"({"x":1})")),
            "custom.tool rejected: unexpected argument 'x'. It accepts only .");

  // The schema text is cut off and cannot be parsed. The arguments are wrong too, being an array,
  // but the schema failure decides the message, in place of the one asking for a JSON object.
  def.input_schema = R"({"type":"object",)";
  EXPECT_EQ(check_args_against_schema(def, args(R"([])")), "custom.tool arguments failed strict validation");

  // A catalogue name with a schema text of its own is not served from the catalogue's cache.
  def.name = "files.read";
  def.input_schema = R"({"properties":{"only":{}}})";
  EXPECT_EQ(check_args_against_schema(def, args(R"({"path":"/a"})")),
            "files.read rejected: unexpected argument 'path'. It accepts only 'only'.");
}

}  // namespace
}  // namespace orrivel::tools
