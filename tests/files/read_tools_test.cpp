// The reading tools on a temporary HOME, called as the dispatcher calls them.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/files/tools.h"
#include "tool_fixture.h"

namespace orrivel::files::test {
namespace {

using orrivel::testing::write_file;
using nlohmann::ordered_json;

FilesSearchRequest query(std::string q, std::string path = "s", std::optional<std::string> suffix = {},
                         bool case_sensitive = false, std::optional<std::uint64_t> max = {}, bool ignored = false) {
  FilesSearchRequest r;
  r.query = std::move(q);
  r.path = std::move(path);
  r.suffix = std::move(suffix);
  r.caseSensitive = case_sensitive;
  r.maxResults = max;
  r.includeIgnored = ignored;
  return r;
}

class ReadToolsTest : public FileToolTest {
 protected:
  ordered_json read_ok(const stdfs::path& p, std::optional<std::uint64_t> offset = {},
                       std::optional<std::uint64_t> limit = {}) {
    auto r = files_read_tool(pin(), p.string(), offset, limit);
    EXPECT_TRUE(r) << r.error().kind << ": " << r.error().message;
    return r ? *r : ordered_json();
  }
  std::vector<std::string> listed_names(const ordered_json& result) {
    std::vector<std::string> out;
    for (const auto& e : result["entries"]) out.push_back(e["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ReadToolsTest, ReadWindowsLinesAndKeepsTheWholeFileFigures) {
  write_file(h() / "a.txt", "one\r\ntwo\rstill two\nthree");
  ordered_json r = read_ok(h() / "a.txt");
  EXPECT_EQ(r.dump(), ordered_json({{"path", (h() / "a.txt").string()},
                                    {"content", "one\ntwo\rstill two\nthree\n"},
                                    {"lines", 3},
                                    {"totalLines", 3},
                                    {"firstLine", 1},
                                    {"bytes", 24},
                                    {"truncated", false}})
                        .dump());

  struct Case {
    std::optional<std::uint64_t> offset, limit;
    std::string content;
    bool truncated;
  };
  for (const Case& c : std::vector<Case>{{2, 1, "two\rstill two\n", true},
                                         {3, {}, "three\n", false},
                                         {2, 100, "two\rstill two\nthree\n", false},
                                         {0, 1, "one\n", true}}) {
    r = read_ok(h() / "a.txt", c.offset, c.limit);
    EXPECT_EQ(r["content"], c.content);
    EXPECT_EQ(r["truncated"], c.truncated);
  }
  auto past = files_read_tool(pin(), "a.txt", 4, {});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "offset 4 is past the end of " + (h() / "a.txt").string() + ", which has 3 line(s)");

  write_file(h() / "empty.txt", "");
  r = read_ok(h() / "empty.txt", 99, {});
  EXPECT_EQ(r["content"], "");
  EXPECT_EQ(r["lines"], 0);
  EXPECT_EQ(r["totalLines"], 0);
  EXPECT_EQ(r["firstLine"], 99);
  EXPECT_EQ(r["truncated"], false);

  write_file(h() / "nl.txt", "\n");
  EXPECT_EQ(read_ok(h() / "nl.txt")["totalLines"], 1);
  // Invalid UTF-8 is replaced, never refused.
  write_file(h() / "bad.txt", "a\xff" "b\n");
  EXPECT_EQ(read_ok(h() / "bad.txt")["content"], "a\xef\xbf\xbd" "b\n");
}

TEST_F(ReadToolsTest, ReadByteCapAndBinaryProbeBoundaries) {
  // A first line of 262,143 bytes fills the window exactly with its "\n"; one byte more is cut.
  write_file(h() / "fits.txt", std::string(262143, 'x') + "\r\nnext\n");
  ordered_json r = read_ok(h() / "fits.txt");
  EXPECT_EQ(r["lines"], 1);
  EXPECT_EQ(r["content"].get<std::string>().size(), 262144u);
  EXPECT_EQ(r["truncated"], true);  // the second line did not fit
  EXPECT_EQ(r["totalLines"], 2);

  write_file(h() / "long.txt", std::string(262144, 'x') + "\nshort\n");
  r = read_ok(h() / "long.txt");
  EXPECT_EQ(r["content"], "");
  EXPECT_EQ(r["lines"], 0);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["totalLines"], 2);
  EXPECT_EQ(r["bytes"], 262151);

  // A file far larger than the window streams: the window is the cap, the figures the file's.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
  write_file(h() / "big.txt", big);
  r = read_ok(h() / "big.txt", 199999, {});
  EXPECT_EQ(r["content"], "line 199998\nline 199999\n");
  EXPECT_EQ(r["totalLines"], 200000);
  EXPECT_EQ(r["bytes"], big.size());

  std::string text(9000, 'a');
  text[8192] = '\0';
  write_file(h() / "late-nul.txt", text);
  EXPECT_TRUE(files_read_tool(pin(), "late-nul.txt", {}, {}));
  text[8191] = '\0';
  write_file(h() / "early-nul.txt", text);
  auto bin = files_read_tool(pin(), "early-nul.txt", {}, {});
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().kind, "binary_file");
  EXPECT_EQ(bin.error().message, (h() / "early-nul.txt").string() +
                                     " is not a text file (9000 bytes). Reading it would return nothing useful.");
}

TEST_F(ReadToolsTest, ReadRefusals) {
  write_file(h() / "d/f.txt", "x\n");
  write_file(h() / "one.txt", "x\n");
  ASSERT_EQ(::link((h() / "one.txt").c_str(), (h() / "two.txt").c_str()), 0);
  stdfs::create_directory_symlink(h() / "d", h() / "dlink");
  write_file(h() / ".ssh/id_ed25519", "secret\n");
  write_file(h() / ".orrivel-studio/device.json", "{}\n");

  struct Case {
    std::string path, kind;
  };
  for (const Case& c : std::vector<Case>{{"d", "is_a_directory"},
                                         {"one.txt", "hardlink_refused"},
                                         {"dlink", "symlink_refused"},
                                         {".ssh/id_ed25519", "protected_path"},
                                         {".orrivel-studio/device.json", "protected_path"},
                                         {"missing.txt", "path_not_found"}}) {
    EXPECT_EQ(kind_of(files_read_tool(pin(), c.path, {}, {})), c.kind) << c.path;
  }
  auto dir = files_read_tool(pin(), "d", {}, {});
  EXPECT_EQ(dir.error().message, (h() / "d").string() + " is a directory. Use files.list to inspect it.");
}

TEST_F(ReadToolsTest, KeptCommandOutputIsReadableAndNothingElseOfTheDataDirectory) {
  const stdfs::path run = h() / ".orrivel-studio/shell-output/run-1";
  write_file(run / "stdout.log", "needle here\n");
  write_file(h() / ".orrivel-studio/private-rollback-v2/x.bin", "needle\n");
  write_file(h() / ".ssh/id_ed25519", "needle\n");
  stdfs::create_directory_symlink(h() / ".ssh", run / "keys");
  write_file(run / ".git/config", "needle\n");

  EXPECT_EQ(read_ok(run / "stdout.log")["content"], "needle here\n");
  EXPECT_TRUE(files_list_tool(pin(), run.string(), 2));
  auto found = files_search_tool(pin(), query("needle", run.parent_path().string()));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->at("count"), 1);

  EXPECT_EQ(kind_of(files_read_tool(pin(), (run / "keys/id_ed25519").string(), {}, {})), "protected_path");
  EXPECT_EQ(kind_of(files_read_tool(pin(), (run / ".git/config").string(), {}, {})), "protected_path");
  EXPECT_EQ(kind_of(files_list_tool(pin(), (h() / ".orrivel-studio").string(), {})), "protected_path");
  EXPECT_EQ(kind_of(files_read_tool(pin(), ".orrivel-studio/shell-output/../private-rollback-v2/x.bin", {}, {})),
            "protected_path");
}

TEST_F(ReadToolsTest, ListBoundsDepthAndLeavesProtectedPlacesOut) {
  for (int i = 0; i < 500; ++i) write_file(h() / "many" / ("f" + std::to_string(i)), "");
  ordered_json r = *files_list_tool(pin(), "many", {});
  EXPECT_EQ(r["count"], 500);
  EXPECT_EQ(r["truncated"], false);
  write_file(h() / "many/f500", "");
  r = *files_list_tool(pin(), "many", {});
  EXPECT_EQ(r["count"], 500);
  EXPECT_EQ(r["entries"].size(), 500u);
  EXPECT_EQ(r["truncated"], true);

  stdfs::path deep = h() / "deep";
  for (int i = 1; i <= 14; ++i) deep /= "l" + std::to_string(i);
  stdfs::create_directories(deep);
  EXPECT_EQ(files_list_tool(pin(), "deep", 0)->at("count"), 1);
  EXPECT_EQ(files_list_tool(pin(), "deep", 20)->at("count"), 12);

  write_file(h() / "tree/a.txt", "abc");
  write_file(h() / "tree/.ssh/id_rsa", "k");
  write_file(h() / "tree/.git/HEAD", "ref");
  stdfs::create_symlink("a.txt", h() / "tree/link");
  stdfs::create_directory_symlink(h() / "many", h() / "tree/dirlink");
  r = *files_list_tool(pin(), "tree", 3);
  EXPECT_EQ(listed_names(r), (std::vector<std::string>{"a.txt", "dirlink", "link"}));
  for (const auto& e : r["entries"]) {
    if (e["name"] == "a.txt") {
      EXPECT_EQ(e.dump(), ordered_json({{"name", "a.txt"}, {"path", (h() / "tree/a.txt").string()},
                                                                {"kind", "file"}, {"bytes", 3}}).dump());
    }
    if (e["name"] == "link") {
      EXPECT_EQ(e["kind"], "symlink");
    }
    if (e["name"] == "dirlink") {
      EXPECT_EQ(e["bytes"], (h() / "many").string().size());
    }
  }
  // A root that is a link to a directory is walked.
  EXPECT_EQ(files_list_tool(pin(), "tree/dirlink", {})->at("count"), 500);
  auto file = files_list_tool(pin(), "tree/a.txt", {});
  EXPECT_EQ(file.error().message, (h() / "tree/a.txt").string() + " is a file. Use files.read.");
}

TEST_F(ReadToolsTest, SearchMatchingRulesAndLimits) {
  write_file(h() / "s/a.TXT", "Hello World\n  foo bar   \nnofoo\n");
  write_file(h() / "s/node_modules/m.txt", "hello\n");
  write_file(h() / "s/build", "hello from a file named build\n");
  write_file(h() / "s/b.md", std::string(500, 'h') + "ello\n");
  write_file(h() / "s/bin.dat", std::string("hello\0", 6));
  write_file(h() / "s/big.txt", "hello\n" + std::string(2097152, 'x'));
  write_file(h() / "s/one", "hello\n");
  ASSERT_EQ(::link((h() / "s/one").c_str(), (h() / "s/two").c_str()), 0);

  auto search = [&](const FilesSearchRequest& req) {
    auto r = files_search_tool(pin(), req);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : ordered_json();
  };
  auto paths = [](const ordered_json& r) {
    std::vector<std::string> out;
    for (const auto& m : r["matches"]) out.push_back(stdfs::path(m["path"].get<std::string>()).filename());
    std::sort(out.begin(), out.end());
    return out;
  };

  ordered_json r = search(query("HELLO"));
  EXPECT_EQ(paths(r), (std::vector<std::string>{"a.TXT", "b.md", "build"}));
  EXPECT_EQ(r["filesScanned"], 3);  // binary, oversized and two-link files are not counted
  for (const auto& m : r["matches"]) {
    if (m["path"].get<std::string>().ends_with("b.md")) {
      EXPECT_EQ(m["text"], std::string(400, 'h') + "…");
    }
  }

  EXPECT_EQ(search(query("HELLO", "s", {}, true))["count"], 0);
  EXPECT_EQ(paths(search(query("hello", "s", {}, false, {}, true))).size(), 4u);
  EXPECT_EQ(paths(search(query("hello", "s", " *.txt "))), (std::vector<std::string>{"a.TXT"}));

  r = search(query(" foo"));
  ASSERT_EQ(r["count"], 1);
  EXPECT_EQ(r["matches"][0].dump(),
            ordered_json({{"path", (h() / "s/a.TXT").string()}, {"line", 2}, {"text", "  foo bar"}}).dump());
  EXPECT_EQ(r["query"], " foo");

  write_file(h() / "one-hit/x.txt", "needle\nother\n");
  write_file(h() / "two-hits/x.txt", "needle\nneedle\n");
  auto once = files_search_tool(pin(), query("needle", "one-hit", {}, false, 1));
  EXPECT_EQ(once->at("truncated"), false);
  auto twice = files_search_tool(pin(), query("needle", "two-hits", {}, false, 1));
  EXPECT_EQ(twice->at("count"), 1);
  EXPECT_EQ(twice->at("truncated"), true);

  EXPECT_EQ(files_search_tool(pin(), query(" \t")).error().message, "query is empty");
  EXPECT_EQ(files_search_tool(pin(), query("x", "s/one")).error().message,
            (h() / "s/one").string() + " is a file, not a directory to search");
}

}  // namespace
}  // namespace orrivel::files::test
