#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "bridge/librarian.h"
#include "bridge/operator_authorization/rotation_records.h"
#include "librarian/index_fixture.h"
#include "support/temp_home.h"

namespace orrivel::librarian {
namespace {

namespace fsys = std::filesystem;
using testing::count;
using testing::index_file;
using testing::open_index;

class Purge : public orrivel::testing::TempHomeTest {
 protected:
  fsys::path identity_file() const { return home.state_dir() / "device-identity.json"; }
  fsys::path notes() const { return home.path() / "Documents" / "notes.txt"; }

  std::optional<std::int64_t> latch() {
    auto l = librarian_rotation_latch();
    EXPECT_TRUE(l) << l.error().message;
    return l ? *l : std::nullopt;
  }

  Result<std::uint64_t> purge(sqlite::Connection& db, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    auto r = purge_protected_index_rows(db);
    std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return r;
  }
};

TEST_F(Purge, DeviceIdentityRowLatchesAndItsTextLeavesTheFile) {
  // A word that occurs nowhere else, in the key file's text and in no other row.
  const std::string secret = "zqxvelmorandite";
  auto db = open_index();
  index_file(db, 1, notes(), "ordinary meeting notes");
  index_file(db, 2, identity_file(), "{\"privateKey\": \"" + secret + "\"}");
  ASSERT_EQ(count(db, "SELECT count(*) FROM files_fts WHERE files_fts MATCH '" + secret + "'"), 1);

  std::string err;
  auto first = purge(db, &err);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), rotation_required_error());
  EXPECT_EQ(err, "[librarian-security] device identity index exposure detected; rotation required\n");
  auto recorded = latch();
  ASSERT_TRUE(recorded);
  EXPECT_NEAR(static_cast<double>(*recorded), static_cast<double>(::time(nullptr)), 5);

  EXPECT_EQ(count(db, "SELECT count(*) FROM files"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM chunks"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM files_fts WHERE files_fts MATCH '" + secret + "'"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH '" + secret + "'"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM files_fts WHERE files_fts MATCH 'meeting'"), 1);
  for (const std::string suffix : {"", "-wal"}) {
    const std::string bytes = orrivel::testing::read_file(home.state_dir() / ("librarian.sqlite3" + suffix));
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "librarian.sqlite3" << suffix;
    // The stemmed form the full-text index keeps is gone too.
    EXPECT_EQ(bytes.find(secret.substr(0, 10)), std::string::npos) << "librarian.sqlite3" << suffix;
  }

  // Every later purge refuses, even with nothing left to remove, and keeps the first time.
  ASSERT_TRUE(db.execute("UPDATE librarian_security_state SET recorded_at = 12345"));
  index_file(db, 3, identity_file(), "again");
  EXPECT_EQ(purge(db).error().kind, "security_rotation_required");
  EXPECT_EQ(latch(), 12345);
  EXPECT_EQ(count(db, "SELECT count(*) FROM files"), 1);
  EXPECT_EQ(purge(db).error().kind, "security_rotation_required");
}

TEST_F(Purge, OtherProtectedRowsGoSilently) {
  auto db = open_index();
  index_file(db, 1, notes(), "plain");
  index_file(db, 2, home.path() / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
  index_file(db, 3, home.path() / "project" / ".env.local", "TOKEN=abc");
  // A chunk whose own path is protected under a file row that is not.
  ASSERT_TRUE(db.execute("INSERT INTO chunks(id, file_id, path, display_name, ordinal, char_start, char_end, content, "
                         "content_sha, indexed_at) VALUES (90, 1, ?1, 'id_rsa', 1, 0, 1, 'k', 's', 1)",
                         {(home.path() / ".ssh" / "id_rsa").string()}));
  ASSERT_TRUE(db.execute("INSERT INTO chunks_fts(rowid, content) VALUES (90, 'k')"));
  ASSERT_TRUE(db.execute("INSERT INTO indexed_roots VALUES (?1, 1), (?2, 1)",
                         {(home.path() / ".ssh").string(), (home.path() / "Documents").string()}));

  std::string err;
  auto purged = purge(db, &err);
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(*purged, 2u + 3u);  // two files, their two chunks and the stray chunk
  EXPECT_EQ(err, "");
  EXPECT_EQ(latch(), std::nullopt);
  EXPECT_EQ(count(db, "SELECT count(*) FROM files WHERE id = 1"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM chunks"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM chunks_fts"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM indexed_roots"), 1);
  EXPECT_EQ(*purge(db), 0u);
}

TEST_F(Purge, ALatchOfAnyValueRefuses) {
  auto db = open_index();
  ASSERT_TRUE(db.execute("INSERT INTO librarian_security_state VALUES (?1, 'stray', 7)", {std::string(kRotationLatchKey)}));
  EXPECT_EQ(purge(db).error(), rotation_required_error());
  // The rotation reads the same row, so it can clear what the purge refuses on.
  EXPECT_EQ(latch(), 7);
}

}  // namespace
}  // namespace orrivel::librarian
