/*
 * Exercises the SQLite layer against real database files in a temporary home: creating the file
 * with the right mode, binding and reading values, transactions, and error reporting. A connection
 * is opened first; statements are prepared on it, stepped to a row and then read by column,
 * counted from 0. A transaction works on an open connection and ends with its own scope. Failures
 * come back as values and are not thrown.
 */
#include "bridge/sqlite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace orrivel::sqlite {
namespace {

using testing::TempHomeTest;

class SqliteTest : public TempHomeTest {
 protected:
  std::filesystem::path db_path() const { return home.path() / "t.sqlite3"; }
};

// Whatever the umask; an existing file keeps its mode and a link is never followed.
TEST_F(SqliteTest, CreateOwnerOnlyMakesAMissingFileOwnerOnly) {
  // This mask also takes the owner's write bit: a plain open asking for 0600 would leave 0600 &
  // ~0277 = 0400, so the mode has to be set regardless of the mask.
  const mode_t old_mask = ::umask(0277);
  ASSERT_TRUE(create_owner_only(db_path()));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ::chmod(db_path().c_str(), 0640);
  ASSERT_TRUE(create_owner_only(db_path()));
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const auto link = home.path() / "link.sqlite3";
  std::filesystem::create_symlink(home.path() / "target.sqlite3", link);
  // The link dangles, so following it would create the target. The call still reports success.
  ASSERT_TRUE(create_owner_only(link));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "target.sqlite3"));

  auto missing_dir = create_owner_only(home.path() / "no-such-dir" / "t.sqlite3");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), ENOENT);
}

TEST_F(SqliteTest, BoundValuesAreDataAndRoundTrip) {
  auto db = Connection::open(db_path());
  ASSERT_TRUE(db) << db.error().text;
  ASSERT_TRUE(db->exec("CREATE TABLE t(a, b, c, d, e)"));
  const std::string hostile = "x'); DROP TABLE t; --\xc3\xa9";
  // The empty blob must stay a blob: SQLite binds NULL when handed a null pointer, which an empty
  // vector may well have. Column 5, typeof(e), tells the two apart.
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)",
                          {Value{}, int64_t{INT64_MIN}, 1.5, hostile, std::vector<uint8_t>{}}));
  auto stmt = db->prepare("SELECT a, b, c, d, e, typeof(e) FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_TRUE(stmt->is_null(0));
  EXPECT_EQ(stmt->column_int(1), INT64_MIN);
  EXPECT_EQ(stmt->column_double(2), 1.5);
  EXPECT_EQ(stmt->column_text(3), hostile);
  EXPECT_EQ(stmt->column_text(5), "blob");
  // step gives true for a row and false at the end, so this shows exactly one row.
  EXPECT_FALSE(*stmt->step());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = Connection::open(db_path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(a)"));
  {
    // Leaving the block without commit undoes the insert. It must also end the transaction, as
    // SQLite refuses a second BEGIN while one is open.
    auto tx = Transaction::begin(*db, TxMode::immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  // Had the first insert survived, the joined text would hold both values.
  auto stmt = db->prepare("SELECT group_concat(a) FROM t");
  ASSERT_TRUE(stmt && *stmt->step());
  EXPECT_EQ(stmt->column_text(0), "2");
}

TEST_F(SqliteTest, ErrorsKeepTheEngineCodeAndText) {
  auto db = Connection::open(db_path());
  ASSERT_TRUE(db);
  auto bad = db->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().primary(), SQLITE_ERROR);
  EXPECT_NE(bad.error().text.find("syntax error"), std::string::npos);
  ASSERT_TRUE(db->set_user_version(7));
  EXPECT_EQ(*db->user_version(), 7);
}

TEST_F(SqliteTest, OpenRefusesASymbolicLinkAtTheFile) {
  { ASSERT_TRUE(Connection::open(db_path())); }
  // The link leads to a valid database made just above, so the refusal can only be due to the link
  // itself.
  const auto link = home.path() / "link.sqlite3";
  ASSERT_EQ(::symlink(db_path().c_str(), link.c_str()), 0);
  auto db = Connection::open(link);
  EXPECT_FALSE(db);
}

TEST(DbFailedError, CarriesItsKind) {
  EXPECT_EQ(db_failed_error("open x: y"), (ErrorRecord{"db_failed", "open x: y"}));
}

}  // namespace
}  // namespace orrivel::sqlite
