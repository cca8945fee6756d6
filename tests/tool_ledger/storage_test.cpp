// The ledger file: where it is made and how, its schema and the migration of earlier files, the
// capacity rule and pruning, on real SQLite files under a temporary HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "ledger_fixture.h"

namespace orrivel::local_tool_ledger {
namespace {

using namespace testing_support;
namespace stdfs = std::filesystem;

// Works out the expected paths from the home directory and not from the returned config, so a
// ledger made in the wrong place is noticed.
class LedgerStorage : public orrivel::testing::TempHomeTest {
 protected:
  stdfs::path dir() const { return home.state_dir() / "local-tool-broker" / "v1"; }
  stdfs::path file() const { return dir() / "ledger.sqlite3"; }
};

std::vector<std::string> names_of(sqlite::Connection& db, const std::string& type) {
  std::vector<std::string> names;
  // Leaves out SQLite's own objects, such as the automatic indexes behind PRIMARY KEY and UNIQUE.
  // The ordering lets callers compare with a fixed list.
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(stmt && stmt->bind(1, type));
  while (stmt && *stmt->step()) names.push_back(stmt->column_text(0));
  return names;
}

TEST_F(LedgerStorage, AFreshHomeGivesThePrivateFileAndSchema) {
  const mode_t old_umask = ::umask(0);  // nothing here may rely on the umask for privacy
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test.
  auto config = open_local_tool_ledger();
  ::umask(old_umask);
  ASSERT_TRUE(config) << verdict(config);
  EXPECT_EQ(config->path, file());
  // The limits are 64 MiB in all, 8 MiB of it kept for terminal writes, and 30 days of retention
  // in milliseconds.
  EXPECT_EQ(config->max_bytes, 67'108'864u);
  EXPECT_EQ(config->terminal_reserve_bytes, 8'388'608u);
  EXPECT_EQ(config->retention_ms, 2'592'000'000u);
  EXPECT_EQ(config->global_unresolved_limit, 256u);
  EXPECT_EQ(config->authority_unresolved_limit, 32u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir().parent_path()), 0700u) << "missing levels are made owner-only";
  EXPECT_EQ(mode_of(file()), 0600u);

  sqlite::Connection db = raw(file());
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 1);
  EXPECT_EQ(names_of(db, "table"), (std::vector<std::string>{"audit_events", "claims", "executions", "ledger_meta"}));
  EXPECT_EQ(names_of(db, "index"),
            (std::vector<std::string>{"audit_events_execution_idx", "audit_events_time_idx", "claims_budget_idx", "claims_execution_idx",
                                      "executions_rate_idx",
                                      "executions_retention_idx", "executions_unresolved_idx"}));
  // The index must be partial, covering only open executions, so its stored SQL is checked as well
  // as its name.
  EXPECT_NE(text_of(db, "SELECT sql FROM sqlite_master WHERE name = 'executions_unresolved_idx'")
                .find("WHERE terminal_event_id IS NULL"),
            std::string::npos);
  // The first six columns are those of the legacy claims table in the same order, with the two
  // budget columns after them. A new file and a migrated one therefore end in the same column,
  // which the migration test checks too.
  EXPECT_EQ(*tools::collect_table_columns(db, "claims"),
            (std::vector<std::string>{"kind", "claim_sha256", "execution_id", "invocation_sha256", "created_at_ms",
                                      "retain_until_ms", "budget_sha256", "budget_limit"}));
  // A legacy file has four columns in this table.
  EXPECT_EQ(tools::collect_table_columns(db, "executions")->size(), 12u);

  // A connection has the pragmas the ledger relies on.
  auto conn = open_ledger_connection(file());
  // foreign_keys, synchronous and busy_timeout are settings of a connection and are not stored in
  // the file, so they are read from a ledger connection; the raw one above would not show them.
  ASSERT_TRUE(conn);
  EXPECT_EQ(scalar(*conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(text_of(*conn, "PRAGMA journal_mode"), "delete");
  // In SQLite 2 stands for FULL.
  EXPECT_EQ(scalar(*conn, "PRAGMA synchronous"), 2);
  EXPECT_EQ(scalar(*conn, "PRAGMA busy_timeout"), 5000);

  // Reopening finds everything in place.
  EXPECT_TRUE(open_local_tool_ledger());
}

TEST_F(LedgerStorage, OpenRefusals) {
  {
    orrivel::testing::ScopedEnv no_home("HOME", std::nullopt), no_profile("USERPROFILE", std::nullopt);
    // The message names both variables, so both have to be unset for this refusal.
    EXPECT_EQ(verdict(open_local_tool_ledger()), "ledger_unavailable: HOME and USERPROFILE are unset");
  }
  const std::string symlink_refused = "ledger_unavailable: ledger path must not be a symbolic link";
  // Only the parent is created, because the ledger directory's own name must be free for the link.
  stdfs::create_directories(dir().parent_path());
  stdfs::create_directories(home.path() / "elsewhere");
  stdfs::create_directory_symlink(home.path() / "elsewhere", dir());
  EXPECT_EQ(verdict(open_local_tool_ledger()), symlink_refused);
  stdfs::remove(dir());
  // A test for existence that follows links reports a dangling link as absent. This case makes
  // sure that the link itself is looked at.
  stdfs::create_directory_symlink(home.path() / "nowhere", dir());  // dangling
  EXPECT_EQ(verdict(open_local_tool_ledger()), symlink_refused);
  stdfs::remove(dir());

  stdfs::create_directories(dir());
  // The link's directory exists and only the target is missing, so SQLite could create a file
  // there if the link were followed.
  stdfs::create_symlink(home.path() / "elsewhere" / "target.sqlite3", file());  // dangling file link
  EXPECT_EQ(verdict(open_local_tool_ledger()), symlink_refused);
  // Connections can be opened without going through open_local_tool_ledger, so this entry point
  // has to refuse the link as well.
  EXPECT_EQ(verdict(open_ledger_connection(file())), symlink_refused);
  EXPECT_FALSE(stdfs::exists(home.path() / "elsewhere" / "target.sqlite3")) << "nothing was created through the link";
  stdfs::remove(file());

  {
    sqlite::Connection db = raw(file());
    // One above the version a fresh ledger carries. The block closes the raw connection before the
    // ledger is opened.
    ASSERT_TRUE(db.set_user_version(2));
  }
  EXPECT_EQ(verdict(open_local_tool_ledger()), "ledger_schema_newer: local tool ledger schema is newer than this app");
  {
    sqlite::Connection db = raw(file());
    EXPECT_EQ(names_of(db, "table").size(), 0u) << "a refused open changes nothing";
  }
}

TEST_F(LedgerStorage, NarrowsTheModesOfAnEarlierFile) {
  stdfs::create_directories(dir());
  ::chmod(dir().c_str(), 0755);
  { sqlite::Connection db = raw(file()); }
  ::chmod(file().c_str(), 0644);
  // The wide modes were set with chmod, since modes given at creation would vary with the umask.
  // Opening has to narrow both the directory and the file.
  ASSERT_TRUE(open_local_tool_ledger());
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
}

// A file of the version before the enforcement columns: executions and claims with their first
// columns only.
void write_legacy_schema(sqlite::Connection& db) {
  // user_version is not set and so stays 0, which is how the later tests recognise a file that was
  // not migrated.
  ASSERT_TRUE(db.exec(
      "CREATE TABLE executions (execution_id TEXT PRIMARY KEY, invocation_sha256 TEXT NOT NULL,"
      " intent_event_id TEXT NOT NULL UNIQUE, terminal_event_id TEXT UNIQUE);"
      "CREATE TABLE claims (kind TEXT NOT NULL, claim_sha256 TEXT NOT NULL, execution_id TEXT NOT NULL"
      " REFERENCES executions(execution_id), invocation_sha256 TEXT NOT NULL, created_at_ms INTEGER NOT NULL,"
      " retain_until_ms INTEGER NOT NULL, PRIMARY KEY (kind, claim_sha256));"
      "CREATE TABLE audit_events (event_id TEXT PRIMARY KEY, execution_id TEXT NOT NULL, outcome TEXT NOT NULL,"
      " occurred_at_ms INTEGER NOT NULL, record_json TEXT NOT NULL);"));
}

// Writes rows as the earlier schema held them. The metadata that migration needs exists only
// inside record_json; a null terminal leaves the execution open.
void put_legacy(sqlite::Connection& db, const LocalToolAuditRecord& intent, const LocalToolAuditRecord* terminal) {
  for (const LocalToolAuditRecord* r : {&intent, terminal}) {
    if (r == nullptr) continue;
    ASSERT_TRUE(db.execute("INSERT INTO audit_events VALUES (?1, ?2, ?3, ?4, ?5)",
                           {r->eventId, r->executionId, std::string(tools::audit_outcome_name(r->outcome)),
                            static_cast<std::int64_t>(r->occurredAtMs), tools::write_audit_record(*r)}));
  }
  // An empty Value is stored as NULL, the mark of an unresolved execution.
  ASSERT_TRUE(db.execute("INSERT INTO executions VALUES (?1, ?2, ?3, ?4)",
                         {intent.executionId, intent.invocationSha256, intent.eventId,
                          terminal ? sqlite::Value(terminal->eventId) : sqlite::Value()}));
}

TEST_F(LedgerStorage, MigratesAndRepairsALegacyFile) {
  stdfs::create_directories(dir());
  // Two executions cover the two ways of migrating: "modern" has an admission authority and a
  // receipt, "old" has neither.
  LocalToolAuditRecord modern = record("modern", AuditOutcome::intent_persisted, 1000);
  LocalToolAuditRecord modern_done = record("modern", AuditOutcome::completed, 2000);
  LocalToolAuditRecord old = record("old", AuditOutcome::intent_persisted, 3000, "bob");
  // Cleared after record() has sealed the event, so the stored digest was computed with the field
  // still set. The migration has to accept the record all the same.
  old.admissionAuthoritySha256.clear();
  {
    // The inner block ends this connection before the migration opens the file.
    sqlite::Connection db = raw(file());
    write_legacy_schema(db);
    put_legacy(db, modern, &modern_done);
    put_legacy(db, old, nullptr);
  }
  auto config = open_local_tool_ledger();
  ASSERT_TRUE(config) << verdict(config);
  sqlite::Connection db = raw(file());
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 1);
  EXPECT_EQ(tools::collect_table_columns(db, "claims")->back(), "budget_limit");
  // The column numbers used below follow the order of this list, from 0 for the admission
  // authority to 6 for legacy_identity.
  auto stmt = db.prepare(
      "SELECT admission_authority_sha256, tool_name, governance_class, created_at_ms, terminal_outcome,"
      " terminal_at_ms, legacy_identity FROM executions WHERE execution_id = ?1");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, modern.executionId));
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), modern.admissionAuthoritySha256);
  EXPECT_EQ(stmt->column_text(1), "files.write");
  EXPECT_EQ(stmt->column_text(2), "write");
  // The times come from the two events: 1000 from the intent and 2000, below, from the receipt.
  EXPECT_EQ(stmt->column_int(3), 1000);
  EXPECT_EQ(stmt->column_text(4), "completed");
  EXPECT_EQ(stmt->column_int(5), 2000);
  EXPECT_EQ(stmt->column_int(6), 0);
  // SQLite does not accept new bindings on a statement that has been stepped until it is reset.
  stmt->reset();
  ASSERT_TRUE(stmt->bind(1, old.executionId));
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), old.authoritySha256) << "the authority stands in for a missing admission authority";
  // With no terminal event there is no outcome to fill in, so the column stays NULL.
  EXPECT_TRUE(stmt->is_null(4));
  // The row is marked 1 because its authority was substituted; "modern", which had its own, is
  // marked 0.
  EXPECT_EQ(stmt->column_int(6), 1);
}

// Both cases hold one execution that points to the intent event 'ev'. In the first that event does
// not exist, in the second its JSON lacks required fields.
TEST_F(LedgerStorage, LegacyRowsThatCannotBeRepairedStopTheOpen) {
  struct Case {
    const char* name;
    std::string intent_json;  // empty: the intent event is missing
    std::string expected;
  };
  const Case cases[] = {
      {"missing intent", "", "ledger_migration_required: legacy local tool rows are missing enforcement metadata"},
      {"unreadable intent", "{\"version\":1}", "ledger_corrupt: missing field `eventId`"},
  };
  for (const Case& c : cases) {
    // Starts from an empty directory, so the file of the previous case cannot affect this one.
    stdfs::remove_all(dir());
    stdfs::create_directories(dir());
    {
      sqlite::Connection db = raw(file());
      write_legacy_schema(db);
      // Thirty-two bytes in hex make the 64 digits a ledger key must have, so the row is refused
      // for its intent and not for its id.
      ASSERT_TRUE(db.exec("INSERT INTO executions VALUES ('" + hex_encode(std::string(32, 'x')) + "', 'i', 'ev', NULL)"));
      if (!c.intent_json.empty()) {
        ASSERT_TRUE(db.execute("INSERT INTO audit_events VALUES ('ev', 'x', 'intent_persisted', 1, ?1)", {c.intent_json}));
      }
    }
    EXPECT_EQ(verdict(open_local_tool_ledger()), c.expected) << c.name;
    sqlite::Connection db = raw(file());
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), 0) << c.name << ": nothing of the open is committed";
    // The migration adds columns before it can finish. Four columns show that those changes were
    // rolled back together with the version.
    EXPECT_EQ(tools::collect_table_columns(db, "executions")->size(), 4u) << c.name;
  }
}

TEST(LedgerCapacity, Verdicts) {
  struct Case {
    const char* name;
    PageCounts pages;
    std::uint64_t estimate;
    bool terminal;
    const char* expected;
  };
  // With 4096-byte pages the bound is 16'384 pages. Admissions must also leave the 2'048 reserve
  // pages free, which stops them at 14'336 pages, or 58'720'256 bytes.
  constexpr std::uint64_t kMax = 67'108'864, kReserve = 8'388'608, kHuge = std::numeric_limits<std::uint64_t>::max();
  // 15'000 pages are 61'440'000 bytes: too many for an admission, but within the bound for a
  // terminal write. With 1'000 of them free, 57'344'000 bytes count and an admission fits. 16'380
  // pages leave 16'384 bytes, yet an estimate of 1000 is refused, so the verdict allows for more
  // than the bare estimate. The last three cases need arithmetic that does not wrap: huge values
  // are refused, and more free pages than pages count as nothing used.
  const Case cases[] = {
      {"admission reaching into the reserve", {15'000, 0, 4096}, 1000, false, "ledger_capacity_exceeded"},
      {"terminal write may use the reserve", {15'000, 0, 4096}, 1000, true, "ok"},
      {"free pages count as room", {15'000, 1'000, 4096}, 1000, false, "ok"},
      {"terminal write past the bound", {16'380, 0, 4096}, 1000, true, "ledger_terminal_capacity_exceeded"},
      {"admission past the bound", {16'380, 0, 4096}, 1000, false, "ledger_capacity_exceeded"},
      {"an estimate that would wrap", {10, 0, 4096}, kHuge, true, "ledger_terminal_capacity_exceeded"},
      {"a page count that would wrap", {kHuge, 0, 4096}, 1, true, "ledger_terminal_capacity_exceeded"},
      {"more free pages than pages", {10, 20, 4096}, 1, false, "ok"},
  };
  for (const Case& c : cases) {
    const Status s = capacity_verdict(c.pages, c.estimate, c.terminal, kMax, kReserve);
    // The kind tells a refused admission from a refused terminal write; the message is the same
    // for both.
    EXPECT_EQ(s ? std::string("ok") : s.error().kind, c.expected) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().message, "local tool audit write exceeds reserved capacity");
    }
  }
}

TEST(LedgerKeys, KeysAre64HexDigitsOfEitherCase) {
  EXPECT_TRUE(check_ledger_key(std::string(32, 'a') + std::string(32, 'F')));
  // One digit short, one too long, a letter just past the hex range in a key of the right length,
  // and empty.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()})
    EXPECT_EQ(verdict(check_ledger_key(bad)), "ledger_invalid_key: ledger keys must be SHA-256 digests");
}

TEST(LedgerPrivacyKey, KnownAnswer) {
  std::array<std::uint8_t, 32> seed{};
  // A fixed seed of the bytes 0 to 31 makes the expected digest reproducible outside this program.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  DeviceIdentity device{"", "", SigningKey::from_seed(seed)};
  // HMAC-SHA256 under the seed of be64(41) || label || be64(8) || "tenant-1", computed with Python.
  EXPECT_EQ(hex_encode(ledger_privacy_key(device, "tenant-1").span()),
            "7876213f75ebb23dc8b5fbb4a58206df35081971a2d531020093eb81fb3853b8");
  // The tenant enters the HMAC with its length in front, 8 for "tenant-1", so one device gets a
  // separate key for each of these tenants.
  EXPECT_NE(hex_encode(ledger_privacy_key(device, "tenant-2").span()),
            hex_encode(ledger_privacy_key(device, "tenant-1").span()));
}

// Times are whole days counted from zero. At kNow, day 100, a retention of 30 days puts the cutoff
// at day 70.
class LedgerPrune : public LedgerStorage {
 protected:
  static constexpr std::uint64_t kDay = 86'400'000, kRetention = 30 * kDay, kNow = 100 * kDay;

  void SetUp() override {
    auto config = open_local_tool_ledger();
    ASSERT_TRUE(config) << verdict(config);
    // The store needs an opened config, so it is held in an optional and built here.
    store.emplace(*config);
  }
  // Admits an execution at `admitted` and, unless `outcome` is intent_persisted, ends it at `ended`.
  void execution(const std::string& name, std::uint64_t admitted, AuditOutcome outcome, std::uint64_t ended) {
    const LocalToolAuditRecord intent = record(name, AuditOutcome::intent_persisted, admitted);
    // Admission itself prunes, taking the intent's time as the current time, so the value of
    // `admitted` also decides which older rows may go.
    ASSERT_EQ(verdict(store->admit_execution(claims_for(intent, name), intent, loose_policy())), "admitted") << name;
    if (outcome != AuditOutcome::intent_persisted) {
      ASSERT_TRUE(store->append_audit_event(record(name, outcome, ended)));
    }
  }
  // Adds up an execution's rows in all three tables, so 0 means that its claims and events are
  // gone along with it.
  std::int64_t rows_of(const std::string& name) {
    sqlite::Connection db = raw(file());
    const std::string id = digest_of(name);
    // The id consists of hex digits only and can be placed in the SQL text without escaping.
    return scalar(db, "SELECT (SELECT COUNT(*) FROM executions WHERE execution_id = '" + id +
                          "') + (SELECT COUNT(*) FROM claims WHERE execution_id = '" + id +
                          "') + (SELECT COUNT(*) FROM audit_events WHERE execution_id = '" + id + "')");
  }
  std::optional<LocalToolLedgerStore> store;
};

TEST_F(LedgerPrune, RemovesOnlyFinishedExecutionsPastTheRetention) {
  // These admissions are all on day 1, which is below the retention, so their own pruning has the
  // cutoff 0 and removes none of the rows being prepared.
  execution("old-completed", 1 * kDay, AuditOutcome::completed, 2 * kDay);
  execution("old-failed", 1 * kDay, AuditOutcome::failed, 2 * kDay);
  execution("old-but-touched", 1 * kDay, AuditOutcome::completed, 2 * kDay);
  // Finished and long past the cutoff, but an indeterminate outcome is kept for as long as it
  // stands.
  execution("old-indeterminate", 1 * kDay, AuditOutcome::indeterminate, 2 * kDay);
  execution("old-unresolved", 1 * kDay, AuditOutcome::intent_persisted, 0);
  execution("recent-completed", 1 * kDay, AuditOutcome::completed, 80 * kDay);
  // The execution ended on day 2, but this event on day 90 lies after the cutoff and keeps the
  // whole execution.
  ASSERT_TRUE(store->append_audit_event(record("old-but-touched", AuditOutcome::attempted, 90 * kDay)));
  // Events without an execution row are judged by their own time: day 3 goes, day 95 stays.
  ASSERT_TRUE(store->append_audit_event(record("never-admitted-old", AuditOutcome::rejected, 3 * kDay)));
  ASSERT_TRUE(store->append_audit_event(record("never-admitted-recent", AuditOutcome::rejected, 95 * kDay)));
  // One execution row, two claims (sequence and nonce) and two events (intent and receipt).
  EXPECT_EQ(rows_of("old-completed"), 1 + 2 + 2);

  {
    auto db = open_ledger_connection(file());
    ASSERT_TRUE(db);
    // A current time below the retention gives the cutoff 0: nothing goes.
    ASSERT_TRUE(ledger_prune(*db, kRetention - 1, kRetention));
    EXPECT_EQ(rows_of("old-completed"), 5);
    EXPECT_EQ(rows_of("never-admitted-old"), 1);
    // Now the cutoff is day 70: endings on day 2 are past it, the one on day 80 is not.
    ASSERT_TRUE(ledger_prune(*db, kNow, kRetention));
  }
  for (const char* gone : {"old-completed", "old-failed", "never-admitted-old"}) EXPECT_EQ(rows_of(gone), 0) << gone;
  for (const char* kept : {"old-but-touched", "old-indeterminate", "old-unresolved", "recent-completed", "never-admitted-recent"})
    EXPECT_GT(rows_of(kept), 0) << kept;

  // An admission prunes as it goes: the clock of this one is past every retention.
  execution("much-later", 200 * kDay, AuditOutcome::intent_persisted, 0);
  // Day 200 less 30 gives the cutoff day 170, which the ending on day 80 has now passed.
  EXPECT_EQ(rows_of("recent-completed"), 0);
  // Age does not remove an indeterminate execution, even with this later cutoff.
  EXPECT_GT(rows_of("old-indeterminate"), 0);
}

}  // namespace
}  // namespace orrivel::local_tool_ledger
