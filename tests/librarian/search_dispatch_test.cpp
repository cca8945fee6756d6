// librarian.search over a real index as the agent reaches it: each answer equals the search's own
// statement run through SQLite on the same file, rank bit for bit; a planted device-identity row
// stops every search at the purge.
#include <filesystem>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/librarian.h"
#include "index_fixture.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::librarian::search_testing {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct SearchAnswer {
  int exit_code;
  json out;
  std::string err;
};

SearchAnswer search_call(const std::string& tool, const json& args) {
  auto r = orrivel::testing::run_program({ORRIVEL_DISPATCH_PATH, tool, args.dump()}, {}, 120s);
  auto parsed = ::orrivel::json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  return {r.exit_code, parsed ? *parsed : json(), r.err};
}

// The search statement as written, through the SQLite API.
json search_reference(sqlite::Connection& db, const std::string& query, std::int64_t limit) {
  std::string phrase = "\"";
  for (char c : query) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
  phrase += "\"";
  auto stmt = db.prepare(
      "SELECT files.path, files.size_bytes, files.mtime_unix, files.extension, bm25(files_fts) AS rank, "
      "snippet(files_fts, 0, '\u00ab', '\u00bb', '\u2026', 12) AS snippet FROM files_fts JOIN files ON files.id = "
      "files_fts.rowid WHERE files_fts MATCH ?1 ORDER BY rank ASC LIMIT ?2");
  EXPECT_TRUE(stmt) << stmt.error().text;
  EXPECT_TRUE(stmt->bind_all({phrase, limit}));
  json hits = json::array();
  while (stmt->step().value_or(false)) {
    const std::string path = stmt->column_text(0);
    hits.push_back({{"path", path},
                    {"display_name", fsys::path(path).filename().string()},
                    {"size_bytes", stmt->column_int(1)},
                    {"mtime_unix", stmt->column_int(2)},
                    {"extension", stmt->column_text(3)},
                    {"rank", stmt->column_double(4)},
                    {"snippet", stmt->column_text(5)}});
  }
  return {{"indexed", true}, {"hits", hits}};
}

class SearchDispatch : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    root = fsys::canonical(home.path()).string() + "/tree";
    orrivel::testing::write_file(root + "/survey.md", "The harbour survey lists every harbour light and notes.");
    orrivel::testing::write_file(root + "/notes.txt", "harbour notes: harbour OR notes, \"quoted\" words and more");
    orrivel::testing::write_file(root + "/far.txt", std::string(3000, 'x') + " harbour at the very end");
    orrivel::testing::write_file(root + "/other.md", "nothing to see");
    orrivel::testing::write_file(root + "/.env.local", "harbour secret");
    ASSERT_EQ(search_call("librarian.index", {{"root", root}}).exit_code, 0);
  }
  std::string root;
};

TEST_F(SearchDispatch, AnswersEqualTheStatementThroughSqlite) {
  // A credential file planted past the walk is purged before any search and never returned.
  {
    auto db = testing::open_index();
    testing::index_file(db, 900, root + "/.env.local", "harbour secret");
  }
  const struct {
    std::string query;
    std::optional<std::int64_t> limit;
    std::size_t hits;
  } cases[] = {
      {"harbour", std::nullopt, 3},
      {"harbour", 1, 1},
      {"harbour survey", std::nullopt, 1},
      {"\"quoted\" words", std::nullopt, 1},
      {"harbour OR notes", std::nullopt, 1},
      {"NEAR(harbour notes)", std::nullopt, 0},
      {"harb*", std::nullopt, 0},
      {"notes:", std::nullopt, 2},
      {"secret", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    json args = {{"query", c.query}};
    if (c.limit) args["limit"] = *c.limit;
    SearchAnswer a = search_call("librarian.search", args);
    ASSERT_EQ(a.exit_code, 0) << c.query << " " << a.out.dump() << a.err;
    auto db = testing::open_index();
    EXPECT_EQ(a.out, search_reference(db, c.query, c.limit.value_or(20))) << c.query;
    EXPECT_EQ(a.out["hits"].size(), c.hits) << c.query << " " << a.out.dump();
  }
}

TEST_F(SearchDispatch, ADeviceIdentityRowStopsTheSearchAndSetsTheLatch) {
  {
    auto db = testing::open_index();
    testing::index_file(db, 901, home.state_dir() / "device-identity.json", "harbour private key");
  }
  SearchAnswer a = search_call("librarian.search", {{"query", "harbour"}});
  EXPECT_EQ(a.exit_code, 1);
  EXPECT_EQ(a.out.value("kind", ""), "security_rotation_required") << a.out.dump();
  EXPECT_NE(a.err.find("[librarian-security] device identity index exposure detected; rotation required\n"),
            std::string::npos)
      << a.err;
  auto latch = librarian_rotation_latch();
  ASSERT_TRUE(latch) << latch.error().message;
  EXPECT_TRUE(latch->has_value());
  auto db = testing::open_index();
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files WHERE id = 901"), 0);
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM chunks WHERE file_id = 901"), 0);
  // Every later search refuses as well.
  EXPECT_EQ(search_call("librarian.search", {{"query", "harbour"}}).out.value("kind", ""), "security_rotation_required");
}

}  // namespace
}  // namespace orrivel::librarian::search_testing
