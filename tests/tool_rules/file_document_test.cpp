/*
 * Checks which argument objects the attachments, files and documents tools accept and which they
 * refuse. valid_calls supplies one accepted call per tool, and the first two tests copy it and
 * change one key at a time, so that a refusal can be put down to that change. The other tests
 * write their arguments out in tables aimed at number ranges, text lengths, the two forms of an
 * edit, and lists of edits or blocks. Rows are Case values holding tool, arguments, expected
 * verdict and label, and each test ends by handing its rows to check.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/tools/validation.h"
#include "tool_rules/rule_cases.h"

namespace orrivel::tools {
namespace {

using nlohmann::json;
using namespace rule_cases;

// One valid call of each tool, with the keys that hold paths.
struct Valid {
  // A view does not own its text, so the name must outlive it. valid_calls fills it from string
  // literals, which last for the whole run.
  std::string_view tool;
  json args;
  // Each key named here must be present in args and required by the tool, because a test erases it
  // and expects a refusal.
  std::vector<std::string> path_keys;
};

// A tool added here is picked up by both the key set test and the path test. Its args must be
// accepted as they stand and must not already hold mode or userConfirmed, since a test adds those
// keys to a copy. The empty content of files.write and the empty newText of files.edit are
// accepted values too.
std::vector<Valid> valid_calls() {
  const json edit = {{"oldText", "a"}, {"newText", "b"}};
  const json block = {{"type", "paragraph"}, {"text", "Hello"}};
  return {
      {"attachments.read", {{"path", "/tmp/a.txt"}}, {"path"}},
      {"files.read", {{"path", "/tmp/a.txt"}}, {"path"}},
      {"files.list", {{"path", "~/notes"}}, {"path"}},
      {"files.search", {{"path", "notes"}, {"query", "todo"}}, {"path"}},
      {"files.write", {{"path", "a.txt"}, {"content", ""}}, {"path"}},
      {"files.edit", {{"path", "a.txt"}, {"oldText", "a"}, {"newText", ""}}, {"path"}},
      {"documents.read", {{"path", "a.docx"}}, {"path"}},
      {"documents.replace",
       {{"sourcePath", "a.docx"}, {"outputPath", "b.docx"}, {"edits", json::array({edit})}},
       {"sourcePath", "outputPath"}},
      {"documents.write", {{"outputPath", "b.docx"}, {"blocks", json::array({block})}}, {"outputPath"}},
      {"documents.append", {{"path", "a.docx"}, {"blocks", json::array({block})}}, {"path"}},
      {"files.copy", {{"from", "a"}, {"to", "b"}}, {"from", "to"}},
      {"files.mkdir", {{"path", "dir"}}, {"path"}},
      {"files.move", {{"from", "a"}, {"to", "b"}}, {"from", "to"}},
      {"files.trash", {{"path", "a"}}, {"path"}},
      {"files.delete", {{"path", "a"}}, {"path"}},
      {"files.deletePermanent", {{"path", "a"}}, {"path"}},
  };
}

// Each tool yields three fixed rows plus one row per path key, so files.read gives four and
// files.copy, with from and to, gives five. The unchanged call has to pass first, or the refusals
// of its altered copies would prove nothing.
TEST(FileDocumentRules, EveryToolsMainPathAndClosedKeySet) {
  std::vector<Case> cases;
  for (const auto& v : valid_calls()) {
    cases.push_back({v.tool, v.args, true, "main path"});
    json extra = v.args;
    extra["mode"] = "0644";
    cases.push_back({v.tool, extra, false, "unknown key"});
    // Every round starts from a fresh copy, so files.copy is tried without from while to is still
    // there, and then the other way round. Erasing both at once would not show that each is
    // required.
    for (const auto& key : v.path_keys) {
      json missing = v.args;
      missing.erase(key);
      cases.push_back({v.tool, missing, false, key + " missing"});
    }
    // The added value is a proper boolean, so the verdict turns on whether the tool's key set
    // holds the key and not on the value's type.
    json confirmed = v.args;
    confirmed["userConfirmed"] = true;
    // Only reads leave the legacy key out of their key set.
    const bool takes_legacy_key = v.tool != "attachments.read" && v.tool != "files.read" && v.tool != "files.list" &&
                                  v.tool != "files.search" && v.tool != "documents.read";
    cases.push_back({v.tool, confirmed, takes_legacy_key, "legacy key"});
  }
  check(cases);
}

// Runs every path key of every tool through the same paths, with the other arguments left valid.
// Nine paths and one null for each of the 19 path keys make 190 rows.
TEST(FileDocumentRules, PathBounds) {
  struct PathCase {
    // Must be a std::string, because one path holds a NUL byte and has to keep the length it was
    // built with.
    std::string path;
    bool accepted;  // as a path
    // attachments.read has its own column because two rows differ: the 4098-byte path and the one
    // with a NUL byte are accepted there and refused as a path elsewhere.
    bool accepted_as_attachment;
    std::string label;
  };
  // A path is bounded at 4096 bytes: 1365 three-byte characters make 4095 and pass, 1366 make 4098
  // and fail. As an attachment the 1366 characters pass although 4097 ASCII characters fail, so
  // that bound does not count bytes. The explicit length 8 keeps the NUL and the b after it, where
  // a plain literal would end at /tmp/a.
  const PathCase paths[] = {
      {repeat(kEuro, 1365), true, true, "4095 bytes"},
      {repeat(kEuro, 1366), false, true, "4098 bytes, 1366 characters"},
      {repeat("p", 4096), true, true, "4096 ASCII"},
      {repeat("p", 4097), false, false, "4097 ASCII"},
      {std::string("/tmp/a\0b", 8), false, true, "NUL byte"},
      {"  ", false, false, "blank"},
      {"", false, false, "empty"},
      {"relative/notes.txt", true, true, "relative"},
      {"~/notes.txt", true, true, "home-relative"},
  };
  std::vector<Case> cases;
  for (const auto& v : valid_calls()) {
    for (const auto& key : v.path_keys) {
      for (const auto& p : paths) {
        json args = v.args;
        args[key] = p.path;
        const bool accepted = v.tool == "attachments.read" ? p.accepted_as_attachment : p.accepted;
        cases.push_back({v.tool, args, accepted, key + ": " + p.label});
      }
      json wrong_type = v.args;
      // The key stays present with a JSON null, which is a different case from the erased key in
      // the test above; both are refused.
      wrong_type[key] = nullptr;
      cases.push_back({v.tool, wrong_type, false, key + ": null"});
    }
  }
  check(cases);
}

// Puts values on both sides of each limit. The offset of files.read starts at 1 while offsetChars
// of documents.read starts at 0, so the two must not share a lower bound. The first has no upper
// limit at the schema's figure, and the second takes 18446744073709551615, the largest unsigned
// 64-bit number, which a signed read would not hold.
TEST(FileDocumentRules, ReadListSearchBounds) {
  // A number must be written as an integer, so 2.0 is refused although its value is whole. Text
  // limits count bytes: a query of 341 three-byte characters is 1023 bytes and passes, 342 make
  // 1026 and fail, and a suffix of just 22 such characters is refused at 66 bytes where 64 ASCII
  // ones pass. An empty suffix is accepted, a blank query is not.
  check({
      {"files.read", parse(R"({"path":"a","offset":1,"limit":1})"), true, "smallest"},
      {"files.read", parse(R"({"path":"a","offset":100000001,"limit":1000001})"), true, "past the schema's maxima"},
      {"files.read", parse(R"({"path":"a","offset":0})"), false, "offset 0"},
      {"files.read", parse(R"({"path":"a","limit":0})"), false, "limit 0"},
      {"files.read", parse(R"({"path":"a","offset":2.0})"), false, "offset 2.0"},
      {"files.read", parse(R"({"path":"a","limit":-1})"), false, "negative limit"},
      {"files.list", parse(R"({"path":"a","depth":12})"), true, "depth 12"},
      {"files.list", parse(R"({"path":"a","depth":13})"), false, "depth 13"},
      {"files.list", parse(R"({"path":"a","depth":0})"), false, "depth 0"},
      {"files.search", parse(R"({"path":"a","query":"q","suffix":"","maxResults":500,"caseSensitive":true,
                                 "includeIgnored":false})"), true, "every key"},
      {"files.search", json{{"path", "a"}, {"query", repeat(kEuro, 341)}}, true, "query of 1023 bytes"},
      {"files.search", json{{"path", "a"}, {"query", repeat(kEuro, 342)}}, false, "query of 1026 bytes"},
      {"files.search", parse(R"({"path":"a","query":" "})"), false, "blank query"},
      {"files.search", json{{"path", "a"}, {"query", "q"}, {"suffix", repeat("s", 64)}}, true, "suffix 64"},
      {"files.search", json{{"path", "a"}, {"query", "q"}, {"suffix", repeat(kEuro, 22)}}, false, "suffix 66 bytes"},
      {"files.search", parse(R"({"path":"a","query":"q","maxResults":501})"), false, "maxResults 501"},
      {"files.search", parse(R"({"path":"a","query":"q","maxResults":0})"), false, "maxResults 0"},
      {"files.search", parse(R"({"path":"a","query":"q","caseSensitive":"yes"})"), false, "caseSensitive text"},
      {"files.search", parse(R"({"path":"a"})"), false, "no query"},
      {"documents.read", parse(R"({"path":"a","offsetChars":0,"maxChars":40000})"), true, "offset 0, max 40000"},
      {"documents.read", parse(R"({"path":"a","offsetChars":18446744073709551615})"), true, "huge offset"},
      {"documents.read", parse(R"({"path":"a","maxChars":40001})"), false, "maxChars 40001"},
      {"documents.read", parse(R"({"path":"a","maxChars":0})"), false, "maxChars 0"},
      {"documents.read", parse(R"({"path":"a","offsetChars":-1})"), false, "negative offset"},
  });
}

// Tests the values beside the paths and which tool takes which option. overwrite belongs to
// files.move and not to files.copy, and recursive to the two delete tools and not to files.trash,
// so a key that one tool takes is an unknown key to its neighbour.
TEST(FileDocumentRules, WriteCopyMoveDeleteValues) {
  // 1048576 is 1024 times 1024, the longest content accepted, and one byte more is refused. Blank
  // content passes because a file may hold just spaces, while null is refused as the wrong type. A
  // number does not stand in for a boolean, so recursive 1 fails.
  check({
      {"files.write", json{{"path", "a"}, {"content", std::string(1048576, 'c')}}, true, "content of 1 MiB"},
      {"files.write", json{{"path", "a"}, {"content", std::string(1048577, 'c')}}, false, "content past 1 MiB"},
      {"files.write", parse(R"({"path":"a","content":" "})"), true, "blank content"},
      {"files.write", parse(R"({"path":"a","content":null})"), false, "null content"},
      {"files.write", parse(R"({"path":"a"})"), false, "no content"},
      {"files.copy", parse(R"({"from":"a"})"), false, "no to"},
      {"files.move", parse(R"({"from":"a","to":"b","overwrite":true,"userConfirmed":false})"), true, "overwrite"},
      {"files.move", parse(R"({"from":"a","to":"b","overwrite":"yes"})"), false, "overwrite text"},
      {"files.copy", parse(R"({"from":"a","to":"b","overwrite":true})"), false, "copy has no overwrite"},
      {"files.delete", parse(R"({"path":"a","recursive":true})"), true, "recursive"},
      {"files.deletePermanent", parse(R"({"path":"a","recursive":false})"), true, "recursive"},
      {"files.deletePermanent", parse(R"({"path":"a","recursive":1})"), false, "recursive 1"},
      {"files.trash", parse(R"({"path":"a","recursive":true})"), false, "trash has no recursive"},
      {"files.mkdir", parse(R"({"path":"a","parents":true})"), false, "mkdir has no parents"},
  });
}

// files.edit takes either one oldText and newText pair or an edits list. Mixing them is refused
// even when just newText stands beside the list, and so is giving neither. replaceAll goes with
// both forms but does not count as an edit by itself.
TEST(FileDocumentRules, EditForms) {
  // Exactly 1 MiB, so adding one character gives the shortest text past the bound. The bound holds
  // for each text separately: the row with big in both places carries 2 MiB and is accepted.
  const std::string big(1048576, 'x');
  check({
      {"files.edit", parse(R"({"path":"a","oldText":" ","newText":""})"), true, "blank oldText"},
      {"files.edit", parse(R"({"path":"a","oldText":"x","newText":"y","replaceAll":true})"), true,
       "single, replaceAll"},
      {"files.edit", parse(R"({"path":"a","edits":[{"oldText":"x","newText":"y"}],"replaceAll":true})"), true,
       "list and replaceAll"},
      {"files.edit", parse(R"({"path":"a","oldText":"x","newText":"y","edits":[{"oldText":"x","newText":"y"}]})"),
       false, "both forms"},
      {"files.edit", parse(R"({"path":"a","newText":"y","edits":[{"oldText":"x","newText":"y"}]})"), false,
       "newText with edits"},
      {"files.edit", parse(R"({"path":"a","newText":"y"})"), false, "only newText"},
      {"files.edit", parse(R"({"path":"a","oldText":"x"})"), false, "only oldText"},
      {"files.edit", parse(R"({"path":"a"})"), false, "neither form"},
      {"files.edit", parse(R"({"path":"a","replaceAll":true})"), false, "replaceAll alone"},
      {"files.edit", parse(R"({"path":"a","oldText":"","newText":"y"})"), false, "empty oldText"},
      {"files.edit", parse(R"({"path":"a","oldText":"x","newText":"y","replaceAll":"all"})"), false,
       "replaceAll text"},
      {"files.edit", json{{"path", "a"}, {"oldText", big}, {"newText", big}}, true, "1 MiB each"},
      {"files.edit", json{{"path", "a"}, {"oldText", big + "x"}, {"newText", "y"}}, false, "oldText past 1 MiB"},
      {"files.edit", json{{"path", "a"}, {"oldText", "x"}, {"newText", big + "y"}}, false, "newText past 1 MiB"},
      {"files.edit", parse(R"({"path":"a","oldText":"x","newText":null})"), false, "null newText"},
  });
}

// Checks list length and element shape for the two tools that take edits, using the same rows for
// both, so a change to the rules for one tool alone shows up here.
TEST(FileDocumentRules, EditLists) {
  auto edits = [](std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back({{"oldText", "x"}, {"newText", "y"}});
    return list;
  };
  // The first column is the edit and the second the expected verdict. The verdict is stored as a
  // JSON boolean, since both columns share one array type, and is read back with get<bool>. An
  // element has a closed key set of its own: path is valid beside the list but refused inside an
  // edit.
  const json elements[][2] = {
      {parse(R"({"oldText":"x","newText":"","replaceAll":false})"), true},
      {parse(R"({"oldText":" ","newText":"y"})"), true},
      {parse(R"({"oldText":"x"})"), false},
      {parse(R"({"newText":"y"})"), false},
      {parse(R"({"oldText":"","newText":"y"})"), false},
      {parse(R"({"oldText":"x","newText":"y","replaceAll":"yes"})"), false},
      {parse(R"({"oldText":"x","newText":"y","path":"a"})"), false},
      {parse(R"(["x","y"])"), false},
      {parse(R"("x")"), false},
      {parse("null"), false},
  };
  std::vector<Case> cases;
  for (const bool document : {false, true}) {
    const std::string_view tool = document ? "documents.replace" : "files.edit";
    // Wraps the list in the other keys the tool requires, so that the list alone decides the
    // verdict.
    auto with = [&](json list) {
      return document ? json{{"sourcePath", "a.docx"}, {"outputPath", "b.docx"}, {"edits", std::move(list)}}
                      : json{{"path", "a"}, {"edits", std::move(list)}};
    };
    cases.push_back({tool, with(edits(1)), true, "1 edit"});
    cases.push_back({tool, with(edits(64)), true, "64 edits"});
    cases.push_back({tool, with(edits(65)), false, "65 edits"});
    cases.push_back({tool, with(json::array()), false, "no edits"});
    cases.push_back({tool, with(json::object()), false, "edits an object"});
    for (const auto& element : elements) {
      // The element under test comes third, behind two valid edits, so a check that looked at the
      // first element alone would let the bad ones through and fail the test. Three edits are also
      // well inside the limit of 64.
      json list = edits(2);
      list.push_back(element[0]);
      cases.push_back({tool, with(list), element[1].get<bool>(), "element " + element[0].dump()});
    }
  }
  cases.push_back({"documents.replace", parse(R"({"sourcePath":"a","outputPath":"b"})"), false, "no edits"});
  // files.edit accepts replaceAll next to its list, documents.replace does not; there it can be
  // given inside an edit.
  cases.push_back({"documents.replace", parse(R"({"sourcePath":"a","outputPath":"b","edits":[{"oldText":"x",
                   "newText":"y"}],"replaceAll":true})"), false, "top-level replaceAll"});
  check(cases);
}

// Covers the block lists of documents.write and documents.append, from 1 to 400 blocks, and the
// keys inside a block. An empty text and an empty items list are accepted, but an empty string as
// an item is refused.
TEST(FileDocumentRules, BlockLists) {
  auto blocks = [](std::size_t n) {
    json list = json::array();
    // The inner braces form a key and value pair and the outer ones an object. With a single pair
    // of braces the block would become an array of two strings.
    for (std::size_t i = 0; i < n; ++i) list.push_back({{"type", "spacer"}});
    return list;
  };
  auto items = [](std::size_t n) {
    json list = json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back("item");
    return list;
  };
  // Pairs of block and expected verdict, as in EditLists. level runs from 1 to 3, and 2.0 is
  // refused for not being an integer. A text and a single item may each have 80000 characters, and
  // items may have 100 entries. Type names are matched by case, so Paragraph fails where paragraph
  // passes.
  const json elements[][2] = {
      {parse(R"({"type":"heading","text":"Plan","level":1,"align":"center"})"), true},
      {parse(R"({"type":"title","text":"","align":"left"})"), true},
      {parse(R"({"type":"bullets","items":["a","b"]})"), true},
      {parse(R"({"type":"numbered","items":[]})"), true},
      {parse(R"({"type":"subtitle","align":"right"})"), true},
      // No key is tied to a type.
      {parse(R"({"type":"paragraph","items":["a"]})"), true},
      {parse(R"({"type":"spacer","text":"x","level":3})"), true},
      {json{{"type", "paragraph"}, {"text", std::string(80000, 't')}}, true},
      {json{{"type", "paragraph"}, {"text", std::string(80001, 't')}}, false},
      {json{{"type", "bullets"}, {"items", json::array({std::string(80000, 'i')})}}, true},
      {json{{"type", "bullets"}, {"items", json::array({std::string(80001, 'i')})}}, false},
      {json{{"type", "bullets"}, {"items", items(100)}}, true},
      {json{{"type", "bullets"}, {"items", items(101)}}, false},
      {parse(R"({"type":"bullets","items":[""]})"), false},
      {parse(R"({"type":"bullets","items":[1]})"), false},
      {parse(R"({"type":"bullets","items":"a"})"), false},
      {parse(R"({"type":"heading","level":4})"), false},
      {parse(R"({"type":"heading","level":0})"), false},
      {parse(R"({"type":"heading","level":2.0})"), false},
      {parse(R"({"type":"paragraph","align":"justify"})"), false},
      {parse(R"({"type":"quote","text":"x"})"), false},
      {parse(R"({"type":"Paragraph"})"), false},
      {parse(R"({"text":"x"})"), false},
      {parse(R"({"type":"paragraph","bold":true})"), false},
      {parse(R"({"type":"paragraph","text":null})"), false},
      {parse(R"("paragraph")"), false},
  };
  std::vector<Case> cases;
  for (const bool append : {false, true}) {
    const std::string_view tool = append ? "documents.append" : "documents.write";
    // The two tools name their target differently, path for append and outputPath for write, and
    // the last rows of this test check that neither takes the other's name.
    auto with = [&](json list) {
      return append ? json{{"path", "a.docx"}, {"blocks", std::move(list)}}
                    : json{{"outputPath", "a.docx"}, {"blocks", std::move(list)}};
    };
    cases.push_back({tool, with(blocks(400)), true, "400 blocks"});
    cases.push_back({tool, with(blocks(401)), false, "401 blocks"});
    cases.push_back({tool, with(json::array()), false, "no blocks"});
    for (const auto& element : elements) {
      json list = blocks(1);
      list.push_back(element[0]);
      // The label is cut to 80 characters because some blocks carry texts of 80000 and more. The
      // rows for 80000 and 80001 characters therefore share a label and differ in their expected
      // verdict.
      cases.push_back({tool, with(list), element[1].get<bool>(), "element " + element[0].dump().substr(0, 80)});
    }
  }
  cases.push_back({"documents.append", json{{"outputPath", "a.docx"}, {"blocks", blocks(1)}}, false,
                   "outputPath instead of path"});
  cases.push_back({"documents.write", json{{"path", "a.docx"}, {"blocks", blocks(1)}}, false,
                   "path instead of outputPath"});
  check(cases);
}

}  // namespace
}  // namespace orrivel::tools
