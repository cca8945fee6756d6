// librarian.index as the agent reaches it: one governed call per `dispatch` process against a
// temporary HOME, over trees the test makes, with the rows checked in the real SQLite file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "bridge/documents/zip.h"
#include "bridge/json_strict.h"
#include "bridge/librarian.h"
#include "index_fixture.h"
#include "docx_fixture.h"
#include "pdf_fixture.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::librarian {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using orrivel::testing::write_file;

struct Answer {
  int exit_code;
  json out;
};

Answer dispatch(const json& args) {
  auto r = orrivel::testing::run_program({ORRIVEL_DISPATCH_PATH, "librarian.index", args.dump()}, {},
                                         std::chrono::seconds(120));
  // Output that does not parse is recorded as a failure and becomes a null value. EXPECT is used
  // because ASSERT cannot be used in a function that returns a value.
  auto parsed = ::orrivel::json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  return {r.exit_code, parsed ? *parsed : json()};
}

// Builds the whole expected object, so one equality also catches extra or missing fields. The
// elapsed time and database path cannot be fixed in advance and are copied from the actual answer;
// if either is absent there, the default put in here makes the comparison fail.
json report(const std::string& root, std::uint64_t seen, std::uint64_t indexed, std::uint64_t unchanged,
            std::uint64_t large, std::uint64_t unindexable, std::uint64_t evicted, std::uint64_t bytes,
            const Answer& actual) {
  return json{{"root", root},
              {"files_seen", seen},
              {"files_indexed", indexed},
              {"files_skipped_unchanged", unchanged},
              {"files_skipped_too_large", large},
              {"files_skipped_unindexable", unindexable},
              {"files_evicted", evicted},
              {"bytes_indexed", bytes},
              {"elapsed_ms", actual.out.value("elapsed_ms", json(-1))},
              {"db_path", actual.out.value("db_path", json(""))}};
}

class librarian_index : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    // Rows are looked up by path text further down, so symbolic links in the home path are
    // resolved before the root is used.
    root = fsys::canonical(home.path()).string() + "/tree";
    fsys::create_directories(root);
    // A skip name anywhere in the root's path would exclude the whole tree.
    for (std::string_view name : {"node_modules", ".git", "target", "dist", "build", ".cache", ".venv", "venv",
                                  "__pycache__", ".next", ".DS_Store", "Library/Caches", ".Trash"})
      ASSERT_EQ(root.find(name), std::string::npos) << root;
  }

  // Every file row has its full-text row, every row with text its chunks, every chunk its
  // full-text row and its file.
  void expect_rows_whole() {
    // Each query counts offending rows, so 0 is the passing answer, and the -1 that count gives on
    // a failed query fails too.
    auto db = testing::open_index();
    EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files f WHERE NOT EXISTS (SELECT 1 FROM files_fts t WHERE "
                                 "t.rowid = f.id)"),
              0);
    EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files_fts t WHERE NOT EXISTS (SELECT 1 FROM files f WHERE "
                                 "f.id = t.rowid)"),
              0);
    // Rows without text are let off: a file over the size cap has a null content_sha, and an image
    // has blank content, so neither needs chunks.
    EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files f WHERE f.content_sha IS NOT NULL AND "
                                 "EXISTS (SELECT 1 FROM files_fts t WHERE t.rowid = f.id AND trim(t.content) <> '') "
                                 "AND NOT EXISTS (SELECT 1 FROM chunks c WHERE c.file_id = f.id)"),
              0);
    EXPECT_EQ(testing::count(db, "SELECT count(*) FROM chunks c WHERE NOT EXISTS (SELECT 1 FROM chunks_fts t WHERE "
                                 "t.rowid = c.id) OR NOT EXISTS (SELECT 1 FROM files f WHERE f.id = c.file_id)"),
              0);
  }

  std::string root;
};

TEST_F(librarian_index, FixtureTreeGivesTheExactReportAndARerunIsUnchanged) {
  write_file(root + "/notes.txt", "alpha harbour notes");
  write_file(root + "/UPPER.TXT", "upper");
  // A dot file has no extension (.bashrc itself is a protected shell start-up file here).
  write_file(root + "/.notesrc", "alias x=y");
  write_file(root + "/.bashrc", "alias x=y");
  write_file(root + "/image.png", "\x89PNG");
  // This pair sits on either side of the size cap: the first is indexed with its text, the second
  // keeps a file row with no text, hash or chunks.
  write_file(root + "/exact.md", std::string(500000, 'e'));
  write_file(root + "/over.md", std::string(500001, 'o'));
  write_file(root + "/plan.docx", testing::docx_of("<d><p>Ship</p><p>soon</p></d>"));
  testing::draw_pdf(root + "/drawn.pdf", "Quarterly survey");
  write_file(root + "/linked.txt", "two names");
  // Both names of a file with two links are counted as seen and unindexable, and neither gets a
  // row.
  fsys::create_hard_link(root + "/linked.txt", root + "/linked-too.txt");
  fsys::create_symlink(root + "/notes.txt", root + "/link.txt");
  // Opening a FIFO for reading blocks until a writer appears, so a walk that opened this one would
  // hang the run.
  ASSERT_EQ(::mkfifo((root + "/fifo.txt").c_str(), 0600), 0);
  write_file(root + "/.env.local", "SECRET=1");
  // The default skip list matches inside a name: "rebuild.md" contains "build".
  write_file(root + "/rebuild.md", "skipped by name");
  write_file(root + "/sub/node_modules/dep.js", "pruned");
  write_file(root + "/sub/deep.md", "deep text");

  Answer first = dispatch({{"root", root}});
  ASSERT_EQ(first.exit_code, 0) << first.out.dump();
  auto db = testing::open_index();
  // The length of what pdftotext prints is not fixed, so it is read back from the stored row.
  // SQLite's length counts characters, which equals bytes for this ASCII text. The check after it
  // asks for at least the 16 characters of "Quarterly survey".
  const std::int64_t pdf_bytes =
      testing::count(db, "SELECT length(t.content) FROM files f JOIN files_fts t ON t.rowid = f.id WHERE f.extension = 'pdf'");
  ASSERT_GT(pdf_bytes, 15);
  // notes, UPPER, .bashrc, png, exact, over, docx, pdf, the two hard links, deep.md
  EXPECT_EQ(first.out, report(root, 11, 9, 0, 1, 4, 0, 19 + 5 + 500000 + 9 + pdf_bytes + 9, first));
  EXPECT_EQ(first.out["db_path"], (home.state_dir() / "librarian.sqlite3").string());
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files"), 9);
  // The word occurs only in the file name image.png, so the match has to come from the display
  // name column.
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files_fts WHERE files_fts MATCH 'image'"), 1);
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files WHERE path = '" + root +
                                   "/over.md' AND content_sha IS NULL AND NOT EXISTS (SELECT 1 FROM chunks WHERE path "
                                   "= files.path)"),
            1);
  // A quoted phrase matches only neighbouring words, so the two paragraphs must have been joined
  // with a separator and not run together as "Shipsoon".
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files_fts WHERE files_fts MATCH '\"Ship soon\"'"), 1);
  // These are notes.txt and UPPER.TXT, whose extension is stored in lower case; the hard-linked
  // .txt names have no row.
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files WHERE extension = 'txt'"), 2);
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM chunks WHERE path = '" + root + "/exact.md'"),
            static_cast<std::int64_t>(chunk_text(std::string(500000, 'e')).size()));
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM indexed_roots WHERE path = '" + root + "'"), 1);
  expect_rows_whole();

  Answer again = dispatch({{"root", root}});
  ASSERT_EQ(again.exit_code, 0) << again.out.dump();
  // All 9 rows count as unchanged, including the oversized file, the image and the dot file, so
  // the too-large figure drops to 0. The hard links have no row to compare with and are
  // unindexable again: 9 + 2 = 11.
  EXPECT_EQ(again.out, report(root, 11, 0, 9, 0, 2, 0, 0, again));

  // An empty skip list takes rebuild.md and node_modules in.
  Answer everything = dispatch({{"root", root}, {"skipDirNames", json::array()}});
  ASSERT_EQ(everything.exit_code, 0) << everything.out.dump();
  // Two more files are seen, 11 + 2 = 13, and only they are read: "skipped by name" is 15 bytes
  // and "pruned" is 6.
  EXPECT_EQ(everything.out, report(root, 13, 2, 9, 0, 2, 0, 15 + 6, everything));
  expect_rows_whole();
}

TEST_F(librarian_index, LimitsEvictAndRootsAreComparedByComponent) {
  for (int i = 0; i < 5; ++i) write_file(root + "/docs/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  write_file(root + "/docs2/other.txt", "neighbour");
  // docs2 is indexed first so that it already has a row when docs is walked. Its path begins with
  // the same text as docs, and a plain prefix comparison would evict it.
  ASSERT_EQ(dispatch({{"root", root + "/docs2"}}).exit_code, 0);
  Answer all = dispatch({{"root", root + "/docs"}});
  // Five texts such as "file 0", 6 bytes each, make 30.
  EXPECT_EQ(all.out, report(root + "/docs", 5, 5, 0, 0, 0, 0, 30, all));

  Answer three = dispatch({{"root", root + "/docs"}, {"maxFiles", 3}});
  // The walk stops at three files, all unchanged, and the two rows under this root that it did not
  // reach are evicted. Four rows remain in the table: these three and the neighbour.
  EXPECT_EQ(three.out, report(root + "/docs", 3, 0, 3, 0, 0, 2, 0, three));
  auto db = testing::open_index();
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files WHERE path = '" + root + "/docs2/other.txt'"), 1);
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files"), 4);

  // maxDepth 1 leaves the nested file out; a root named build-notes indexes nothing and evicts.
  write_file(root + "/build-notes/top.txt", "top");
  write_file(root + "/build-notes/inner/nested.txt", "nested");
  // The empty skip list is needed because the root's own name contains "build"; the next run uses
  // the defaults and so excludes the whole root.
  Answer shallow = dispatch({{"root", root + "/build-notes"}, {"skipDirNames", json::array()}, {"maxDepth", 1}});
  EXPECT_EQ(shallow.out, report(root + "/build-notes", 1, 1, 0, 0, 0, 0, 3, shallow));
  Answer skipped = dispatch({{"root", root + "/build-notes"}});
  // Nothing is seen, yet the row for top.txt from the run before is evicted.
  EXPECT_EQ(skipped.out, report(root + "/build-notes", 0, 0, 0, 0, 0, 1, 0, skipped));
  expect_rows_whole();
}

TEST_F(librarian_index, RootRefusals) {
  write_file(root + "/plain.txt", "x");
  fsys::create_directories(root + "/real");
  fsys::create_directory_symlink(root + "/real", root + "/alias");
  // The directory is created so that the refusal cannot come from a missing root.
  fsys::create_directories(home.path() / ".ssh");
  const struct {
    std::string root, kind, message;
  } cases[] = {
      {root + "/missing", "invalid_path", "root does not exist: " + root + "/missing"},
      {root + "/plain.txt", "invalid_path", "root must be a regular directory, not a symlink or reparse point"},
      {root + "/alias", "invalid_path", "root must be a regular directory, not a symlink or reparse point"},
  };
  for (const auto& c : cases) {
    Answer a = dispatch({{"root", c.root}});
    EXPECT_EQ(a.exit_code, 1) << c.root;
    // The whole object is compared, so a refusal carries just its kind and message.
    EXPECT_EQ(a.out, (json{{"kind", c.kind}, {"message", c.message}})) << c.root;
  }
  Answer ssh = dispatch({{"root", (home.path() / ".ssh").string()}});
  EXPECT_EQ(ssh.out.value("kind", ""), "protected_path") << ssh.out.dump();

  // The validator refuses a relative root before any executor; the run's own text for it:
  for (std::string_view relative : {"", "tree", "./tree"}) {
    auto r = check_index_root(relative, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ErrorRecord{"invalid_path", "root must be absolute"}));
  }
}

}  // namespace
}  // namespace orrivel::librarian
