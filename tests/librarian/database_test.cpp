/*
 * Exercises the librarian's database file through a temporary HOME: where it lives, how opening
 * and schema setup build or upgrade it, and how the rotation latch is read without creating
 * anything. Most tests go through open_ready, which resolves the path, opens the file and then
 * applies the schema, in that order. Tests that need an older or broken file put it at the same
 * path first. The small query helpers return plain vectors and numbers so that whole schemas
 * compare in one expectation.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/librarian.h"
#include "bridge/sqlite.h"
#include "support/temp_home.h"

namespace orrivel::librarian {
namespace {

namespace fsys = std::filesystem;
using testing::ScopedEnv;
using testing::TempHomeTest;

// Sorting by cid gives declaration order, so comparing the result also checks column positions.
// The table name is pasted into the SQL, so callers pass plain literals.
std::vector<std::string> column_names(sqlite::Connection& db, const std::string& table) {
  std::vector<std::string> out;
  auto stmt = db.prepare("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid").value();
  while (stmt.step().value()) out.push_back(stmt.column_text(0));
  return out;
}

// Leaves out SQLite's own objects and the shadow tables of the full-text indexes. In LIKE an
// underscore matches exactly one character, so the second pattern needs something after "fts":
// chunks_fts stays in the list, while a name such as chunks_fts_data is dropped.
std::vector<std::string> schema_objects(sqlite::Connection& db, const std::string& type) {
  std::vector<std::string> out;
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
                         "AND name NOT LIKE '%_fts_%' ORDER BY name")
                  .value();
  (void)stmt.bind_all({type});
  while (stmt.step().value()) out.push_back(stmt.column_text(0));
  return out;
}

std::int64_t count_rows(sqlite::Connection& db) {
  auto stmt = db.prepare("SELECT count(*) FROM indexed_roots").value();
  return stmt.step().value() ? stmt.column_int(0) : -1;
}

// Masks off the file type and keeps the permission bits. A path that cannot be read gives 0, so a
// missing file fails a comparison with 0600 instead of passing unnoticed.
mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Uses EXPECT because gtest's ASSERT macros can only return from a void function, and this one
// hands back the open connection.
sqlite::Connection open_ready() {
  auto path = librarian_db_path();
  EXPECT_TRUE(path);
  auto db = open_librarian_db(*path);
  EXPECT_TRUE(db) << db.error().message;
  auto schema = init_librarian_schema(*db);
  EXPECT_TRUE(schema) << schema.error().message;
  return std::move(*db);
}

// The last four names are the embedding columns, which an upgrade appends. They have to stay at
// the end for a fresh table and an upgraded one to match the same list.
const std::vector<std::string> kFileColumns{"id",          "path",           "display_name",  "extension",
                                            "size_bytes",  "mtime_unix",     "content_sha",   "indexed_at",
                                            "embedding_model", "embedding_blob", "embedded_at", "embedded_content_sha"};

class LibrarianDb : public TempHomeTest {};

TEST_F(LibrarianDb, FreshDatabaseHasTheWholeSchemaAndIsPrivate) {
  auto path = librarian_db_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, home.state_dir() / "librarian.sqlite3");
  EXPECT_FALSE(fsys::exists(*path));  // the path alone creates no database
  EXPECT_EQ(mode_of(home.state_dir()), 0700u);

  {
    // The scope closes this connection before the second open, so that one starts from the file on
    // disk.
    sqlite::Connection db = open_ready();
    EXPECT_EQ(schema_objects(db, "table"),
              (std::vector<std::string>{"chunks", "chunks_fts", "files", "files_fts", "indexed_roots",
                                        "librarian_security_state"}));
    EXPECT_EQ(schema_objects(db, "index"),
              (std::vector<std::string>{"idx_chunks_file", "idx_chunks_path", "idx_files_extension", "idx_files_mtime",
                                        "idx_files_path_prefix"}));
    EXPECT_EQ(column_names(db, "files"), kFileColumns);
    auto mode = db.prepare("PRAGMA journal_mode").value();
    ASSERT_TRUE(mode.step().value());
    EXPECT_EQ(mode.column_text(0), "wal");
    // A write makes sure the log and shared-memory files exist before their modes are read.
    ASSERT_TRUE(db.execute("INSERT INTO indexed_roots(path, indexed_at) VALUES ('/x', 1)"));
    // The log and shared-memory files take the database's owner-only mode.
    EXPECT_EQ(mode_of(*path), 0600u);
    EXPECT_EQ(mode_of(path->string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(path->string() + "-shm"), 0600u);
  }
  // A second open skips every column that is already there.
  sqlite::Connection again = open_ready();
  EXPECT_EQ(column_names(again, "files"), kFileColumns);
}

TEST_F(LibrarianDb, LegacyFilesTableGainsTheEmbeddingColumns) {
  auto path = *librarian_db_path();
  {
    // Opened directly, without the schema step, so the table keeps its eight old columns until
    // open_ready upgrades it.
    auto legacy = sqlite::Connection::open(path).value();
    ASSERT_TRUE(legacy.exec(
        "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL, "
        "extension TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL, mtime_unix INTEGER NOT NULL, "
        "content_sha TEXT, indexed_at INTEGER NOT NULL);"
        "INSERT INTO files VALUES (7, '/home/a/notes.txt', 'notes.txt', 'txt', 12, 34, 'abc', 56);"));
  }
  sqlite::Connection db = open_ready();
  EXPECT_EQ(column_names(db, "files"), kFileColumns);
  auto row = db.prepare("SELECT path, size_bytes, content_sha, embedding_model, embedding_blob, embedded_at, "
                        "embedded_content_sha FROM files WHERE id = 7")
                 .value();
  ASSERT_TRUE(row.step().value());
  EXPECT_EQ(row.column_text(0), "/home/a/notes.txt");
  EXPECT_EQ(row.column_int(1), 12);
  EXPECT_EQ(row.column_text(2), "abc");
  // Columns 3 to 6 of the query are the added ones. NULL in them marks the old row as never
  // embedded, while its original values survive.
  for (int c = 3; c <= 6; ++c) EXPECT_TRUE(row.is_null(c)) << c;
}

TEST_F(LibrarianDb, ErrorsNameTheirStep) {
  {
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(librarian_db_path().error(), (ErrorRecord{"invalid_path", "neither HOME nor USERPROFILE set"}));
  }
  auto path = *librarian_db_path();
  testing::write_file(path, std::string(4096, 'x'));  // not a database
  auto db = open_librarian_db(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, "db_failed");
  EXPECT_TRUE(db.error().message.starts_with("pragmas: ")) << db.error().message;

  fsys::remove(path);
  fsys::create_directory(path);
  db = open_librarian_db(path);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message.starts_with("open " + path.string() + ": ")) << db.error().message;
}

TEST_F(LibrarianDb, LatchReaderCreatesNothingAndCountsTheKeyAlone) {
  auto path = *librarian_db_path();
  EXPECT_EQ(librarian_rotation_latch().value(), std::nullopt);
  EXPECT_FALSE(fsys::exists(path));

  {  // a database made before the security table existed
    // This database has no security table, and the reader must report that as no latch rather than
    // as an error.
    auto old = sqlite::Connection::open(path).value();
    ASSERT_TRUE(old.exec("CREATE TABLE indexed_roots (path TEXT NOT NULL PRIMARY KEY, indexed_at INTEGER NOT NULL)"));
  }
  EXPECT_EQ(librarian_rotation_latch().value(), std::nullopt);

  {
    sqlite::Connection db = open_ready();
    EXPECT_EQ(librarian_rotation_latch().value(), std::nullopt);
    // The purge refuses on this row whatever its value, so the rotation sees it too.
    ASSERT_TRUE(db.execute("INSERT INTO librarian_security_state VALUES (?1, 'something_else', 1700000000)",
                           {std::string(kRotationLatchKey)}));
    EXPECT_EQ(librarian_rotation_latch().value(), 1700000000);
  }

  // The link leads to a valid database that holds the latch, so only the link itself can be the
  // reason for the refusal.
  fsys::rename(path, home.path() / "elsewhere.sqlite3");
  fsys::create_symlink(home.path() / "elsewhere.sqlite3", path);
  EXPECT_EQ(librarian_rotation_latch().error(),
            (ErrorRecord{"io_failed", "librarian security store must be a regular non-link file"}));
}

TEST_F(LibrarianDb, AWriterHoldingTheLockBrieflyIsWaitedFor) {
  sqlite::Connection db = open_ready();
  // Fulfilled only once the other connection holds the write lock, so the insert below is sure to
  // meet it.
  std::promise<void> locked;
  std::thread writer([&] {
    auto other = open_librarian_db(*librarian_db_path()).value();
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; INSERT INTO indexed_roots VALUES ('/held', 1);"));
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(other.exec("COMMIT"));
  });
  locked.get_future().wait();
  // Succeeds only if the connection keeps retrying for the 400 milliseconds or so until the
  // commit; failing at once with a busy error would break the test.
  auto done = db.execute("INSERT INTO indexed_roots VALUES ('/waited', 2)");
  writer.join();
  EXPECT_TRUE(done) << done.error().text;
  EXPECT_EQ(count_rows(db), 2);
}

// Case and backslashes are folded before the match, and the directory must be a whole path
// component: "x.orrivel-studio" fails although the text ends the same way. Nothing may follow the
// file name or stand between it and the directory.
TEST(DeviceIdentityPath, SuffixRuleOnFoldedText) {
  struct Case {
    const char* path;
    bool identity;
  } cases[] = {
      {"/home/a/.orrivel-studio/device-identity.json", true},
      {"C:\\Users\\A\\.Orrivel-Studio\\DEVICE-IDENTITY.JSON", true},
      {".orrivel-studio/device-identity.json", true},
      {"x.orrivel-studio/device-identity.json", false},
      {"/home/a/.orrivel-studio/device-identity.json.bak", false},
      {"/home/a/.orrivel-studio/state/device-identity.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_device_identity_path(c.path), c.identity) << c.path;
}

}  // namespace
}  // namespace orrivel::librarian
