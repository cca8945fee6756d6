// Where the ledger lives, how its file and connections are made, its schema and migrations, the
// repair of rows written before the enforcement columns existed, capacity and pruning.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "bridge/fsutil.h"
#include "bridge/local_tool_ledger/internal.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"

namespace orrivel::local_tool_ledger {
namespace detail {

// The kind string is what tells failures apart: `ledger_unavailable` stands for a database, file
// or lock that could not be used, `ledger_invalid_record` for a value the ledger refuses to store.
LedgerError unavailable(std::string message) { return {"ledger_unavailable", std::move(message)}; }
LedgerError unavailable(const sqlite::DbError& error) { return unavailable(error.text); }
LedgerError invalid_record(std::string message) { return {"ledger_invalid_record", std::move(message)}; }

// SQLite integers are signed, so an unchecked cast would turn 9223372036854775808 into a negative
// time that sorts before every cutoff. 9223372036854775807 is the last value that passes.
Result<std::int64_t> to_sql_int(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(invalid_record(std::string(kTimestampRange)));
  return static_cast<std::int64_t>(value);
}

// Steps once and ignores further rows. A query without a row gives 0, so the caller cannot tell
// "no row" from a stored zero.
Result<std::uint64_t> count_query(sqlite::Connection& db, std::string_view sql, std::initializer_list<sqlite::Value> params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(unavailable(stmt.error()));
  if (auto bound = stmt->bind_all(params); !bound) return fail(unavailable(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(unavailable(row.error()));
  if (!*row) return 0;
  // The clamp has to come before the cast: -1 cast directly would become 18446744073709551615.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(stmt->column_int(0), 0));
}

// The inner join matches nothing while `terminal_event_id` is NULL, so an unresolved execution and
// an unknown id both give an empty optional. Stored JSON that does not parse is reported as
// `ledger_corrupt`, apart from the `ledger_unavailable` of a failed query.
Result<std::optional<LocalToolAuditRecord>> read_terminal(sqlite::Connection& db, std::string_view execution_id) {
  auto stmt = db.prepare(
      "SELECT a.record_json FROM executions e JOIN audit_events a ON a.event_id = e.terminal_event_id "
      "WHERE e.execution_id = ?1");
  if (!stmt) return fail(unavailable(stmt.error()));
  if (auto bound = stmt->bind(1, std::string(execution_id)); !bound) return fail(unavailable(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(unavailable(row.error()));
  if (!*row) return std::optional<LocalToolAuditRecord>();
  auto record = tools::read_audit_record(stmt->column_text(0));
  if (!record) return fail(LedgerError{"ledger_corrupt", record.error().message});
  return std::optional<LocalToolAuditRecord>(std::move(*record));
}

// `event_id` is the primary key, so storing the same event twice fails. `execution_id` has no
// foreign key in this table: an event row may exist without its execution row, and `ledger_prune`
// removes such events by age.
sqlite::DbStatus insert_event(sqlite::Connection& db, const LocalToolAuditRecord& record, const std::string& json,
                              std::int64_t occurred_at) {
  return db.execute(
      "INSERT INTO audit_events (event_id, execution_id, outcome, occurred_at_ms, record_json) VALUES (?1, ?2, ?3, ?4, ?5)",
      {record.eventId, record.executionId, std::string(tools::audit_outcome_name(record.outcome)), occurred_at, json});
}

// The NULL test in the WHERE clause lets the first terminal receipt win. A second call for the
// same execution changes no row and gives false, as does an unknown id; the stored outcome is not
// overwritten.
Result<bool> mark_terminal(sqlite::Connection& db, const LocalToolAuditRecord& record, std::int64_t occurred_at) {
  auto updated = db.execute(
      "UPDATE executions SET terminal_event_id = ?1, terminal_outcome = ?2, terminal_at_ms = ?3 "
      "WHERE execution_id = ?4 AND terminal_event_id IS NULL",
      {record.eventId, std::string(tools::audit_outcome_name(record.outcome)), occurred_at, record.executionId});
  if (!updated) return fail(unavailable(updated.error()));
  // Reads the count of the statement just run, so no other write on this connection may come
  // between the two.
  return db.changes() == 1;
}

}  // namespace detail

namespace {

using detail::invalid_record;
using detail::to_sql_int;
using detail::unavailable;

constexpr std::string_view kSymlinkRefused = "ledger path must not be a symbolic link";

// Names the ledger privacy key and its version; digests made under the key stay valid only as
// long as this text does not change.
constexpr std::string_view kPrivacyKeyLabel = "orrivel-studio.local-tool-ledger.key.v001";
// Stops the build when an edit changes the label's length. An edit that keeps 41 characters gets
// past it and still changes every derived key.
static_assert(kPrivacyKeyLabel.size() == 41);

// This runs on every open, and IF NOT EXISTS leaves an existing table as it is, even one with
// fewer columns. A column added here therefore also needs an entry in the migration lists below,
// or older databases will lack it. The terminal columns stay nullable because an execution has
// none of them until its receipt arrives.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS executions ("
    " execution_id TEXT PRIMARY KEY,"
    " invocation_sha256 TEXT NOT NULL,"
    " intent_event_id TEXT NOT NULL UNIQUE,"
    " terminal_event_id TEXT UNIQUE,"
    " authority_sha256 TEXT,"
    " admission_authority_sha256 TEXT,"
    " tool_name TEXT,"
    " governance_class TEXT,"
    " created_at_ms INTEGER,"
    " terminal_outcome TEXT,"
    " terminal_at_ms INTEGER,"
    " legacy_identity INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS claims ("
    " kind TEXT NOT NULL,"
    " claim_sha256 TEXT NOT NULL,"
    " execution_id TEXT NOT NULL REFERENCES executions(execution_id),"
    " invocation_sha256 TEXT NOT NULL,"
    " created_at_ms INTEGER NOT NULL,"
    " retain_until_ms INTEGER NOT NULL,"
    " budget_sha256 TEXT,"
    " budget_limit INTEGER,"
    " PRIMARY KEY (kind, claim_sha256));"
    "CREATE TABLE IF NOT EXISTS audit_events ("
    " event_id TEXT PRIMARY KEY,"
    " execution_id TEXT NOT NULL,"
    " outcome TEXT NOT NULL,"
    " occurred_at_ms INTEGER NOT NULL,"
    " record_json TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ledger_meta (key TEXT PRIMARY KEY, value_integer INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS audit_events_execution_idx ON audit_events(execution_id, occurred_at_ms);";

// They name migrated columns, so they come after the migration.
constexpr std::string_view kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS executions_rate_idx ON executions(admission_authority_sha256, tool_name, created_at_ms);"
    "CREATE INDEX IF NOT EXISTS executions_retention_idx ON executions(terminal_outcome, terminal_at_ms);"
    "CREATE INDEX IF NOT EXISTS executions_unresolved_idx ON executions(admission_authority_sha256, tool_name)"
    " WHERE terminal_event_id IS NULL;"
    "CREATE INDEX IF NOT EXISTS claims_budget_idx ON claims(kind, budget_sha256);"
    // With foreign keys on, deleting an execution looks for claims that still name it; without
    // this index every pruned execution would scan the whole claims table.
    "CREATE INDEX IF NOT EXISTS claims_execution_idx ON claims(execution_id);"
    // The events older than the cutoff are looked at by every admission's pruning; without this
    // index each admission would walk every event of the ledger.
    "CREATE INDEX IF NOT EXISTS audit_events_time_idx ON audit_events(occurred_at_ms);";

// `type` is placed in the DDL as written, so it can carry constraints and a default besides the
// type name.
struct ColumnMigration {
  std::string_view name;
  std::string_view type;
};

// Existing rows get NULL in the added columns, which is how `kLacksMetadata` finds them for
// repair. `legacy_identity` is the exception: SQLite adds a NOT NULL column only with a non-null
// default, so old rows start at 0.
constexpr std::array<ColumnMigration, 8> kExecutionColumns = {{
    {"authority_sha256", "TEXT"},
    {"admission_authority_sha256", "TEXT"},
    {"tool_name", "TEXT"},
    {"governance_class", "TEXT"},
    {"created_at_ms", "INTEGER"},
    {"terminal_outcome", "TEXT"},
    {"terminal_at_ms", "INTEGER"},
    {"legacy_identity", "INTEGER NOT NULL DEFAULT 0"},
}};

// The repair pass updates executions only, so claims written before these columns existed keep
// NULL in both.
constexpr std::array<ColumnMigration, 2> kClaimColumns = {{{"budget_sha256", "TEXT"}, {"budget_limit", "INTEGER"}}};

// Shared by the query that selects rows to repair and the count that checks the result, so the two
// cannot drift apart. Both must alias executions as `e`. Missing terminal columns count only when
// a terminal event is named, so an execution that is still unresolved is not taken for a damaged
// one.
constexpr std::string_view kLacksMetadata =
    "e.authority_sha256 IS NULL OR e.admission_authority_sha256 IS NULL OR e.tool_name IS NULL"
    " OR e.governance_class IS NULL OR e.created_at_ms IS NULL"
    " OR (e.terminal_event_id IS NOT NULL AND (e.terminal_outcome IS NULL OR e.terminal_at_ms IS NULL))";

// The mode is changed through the opened descriptor, so what was opened is what gets changed even
// if the path is replaced meanwhile. O_NOFOLLOW guards the last path component only, not the
// directories above it.
Status chmod_nofollow(const std::filesystem::path& path, int open_flags, mode_t mode) {
  fs::UniqueFd fd(::open(path.c_str(), open_flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail(unavailable(std::string(kSymlinkRefused)));
    return fail(unavailable(path.string() + ": " + errno_text(errno)));
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(unavailable(path.string() + ": " + errno_text(errno)));
  return {};
}

// Makes the missing levels owner-only; levels that exist keep their modes.
Status ensure_ledger_dir(const std::filesystem::path& home, const std::filesystem::path& relative) {
  // Splits the path into the part that exists and the part to create. If only `.orrivel-studio` is
  // present under home, `existing` ends there and `rest` becomes `local-tool-broker/v1`.
  std::filesystem::path existing = home;
  std::filesystem::path rest;
  for (const auto& part : relative) {
    struct stat st {};
    // Once a level is missing, `rest` is no longer empty and the levels below it are not probed;
    // they are appended to `rest` in order.
    if (rest.empty() && ::lstat((existing / part).c_str(), &st) == 0) {
      existing /= part;
      continue;
    }
    rest /= part;
  }
  if (!rest.empty())
    if (auto ec = fs::ensure_private_dirs(existing, rest)) return fail(unavailable("create ledger directory: " + ec.message()));
  return {};
}

// Column names are spliced into DDL, which takes no bound values; they come only from the
// constant lists above.
template <std::size_t N>
Status migrate_columns(sqlite::Connection& db, std::string_view table, const std::array<ColumnMigration, N>& wanted) {
  // Columns already present are skipped, so a fresh database, whose tables were just created in
  // full, goes through without an ALTER.
  for (const ColumnMigration& column : wanted) {
    // Read again before each column: an earlier ALTER changed the list.
    auto present = tools::collect_table_columns(db, table);
    if (!present) return fail(unavailable(present.error()));
    if (std::find(present->begin(), present->end(), column.name) != present->end()) continue;
    std::string sql = "ALTER TABLE ";
    sql.append(table).append(" ADD COLUMN ").append(column.name).append(" ").append(column.type);
    if (auto altered = db.exec(sql); !altered) return fail(unavailable(altered.error()));
  }
  return {};
}

// Rebuilds the enforcement columns from the stored JSON records, which hold the same facts. One
// unreadable record ends the whole migration with `ledger_corrupt`, before its commit.
Status repair_one(sqlite::Connection& db, const tools::LegacyRepairRow& row) {
  auto intent = tools::read_audit_record(row.intentRecordJson);
  if (!intent) return fail(LedgerError{"ledger_corrupt", intent.error().message});
  std::optional<LocalToolAuditRecord> terminal;
  if (row.terminalRecordJson) {
    auto read = tools::read_audit_record(*row.terminalRecordJson);
    if (!read) return fail(LedgerError{"ledger_corrupt", read.error().message});
    terminal = std::move(*read);
  }
  // An intent record without an admission authority is marked as legacy, and its plain authority
  // digest fills that column instead. The column is then never NULL, and `legacy_identity` = 1
  // tells the substituted value from a recorded one.
  const bool legacy = intent->admissionAuthoritySha256.empty();
  const std::int64_t created = TRY(to_sql_int(intent->occurredAtMs));
  // Both stay unset for an execution without a terminal record, so the repair does not make an
  // unresolved execution look finished.
  sqlite::Value terminal_outcome, terminal_at;
  if (terminal) {
    terminal_outcome = std::string(tools::audit_outcome_name(terminal->outcome));
    terminal_at = TRY(to_sql_int(terminal->occurredAtMs));
  }
  auto updated = db.execute(
      "UPDATE executions SET authority_sha256 = ?1, admission_authority_sha256 = ?2, tool_name = ?3,"
      " governance_class = ?4, created_at_ms = ?5, terminal_outcome = ?6, terminal_at_ms = ?7, legacy_identity = ?8"
      " WHERE execution_id = ?9",
      {intent->authoritySha256, legacy ? intent->authoritySha256 : intent->admissionAuthoritySha256, intent->toolName,
       intent->governanceClass, created, terminal_outcome, terminal_at, std::int64_t{legacy ? 1 : 0}, row.executionId});
  if (!updated) return fail(unavailable(updated.error()));
  return {};
}

Status repair_legacy_rows(sqlite::Connection& db) {
  std::vector<tools::LegacyRepairRow> rows;
  {
    // The rows are collected and the statement is closed before any update, because the updates
    // change the very columns this WHERE clause tests. The LEFT JOIN keeps executions that have no
    // terminal event; an execution whose intent event is gone drops out of the inner join and is
    // left to the count below.
    auto stmt = db.prepare(std::string(
                               "SELECT e.execution_id, i.record_json, t.record_json FROM executions e"
                               " JOIN audit_events i ON i.event_id = e.intent_event_id"
                               " LEFT JOIN audit_events t ON t.event_id = e.terminal_event_id"
                               " WHERE ") +
                           std::string(kLacksMetadata));
    if (!stmt) return fail(unavailable(stmt.error()));
    auto read = tools::legacy_ledger_rows(*stmt);
    if (!read) return fail(unavailable(read.error()));
    rows = std::move(*read);
  }
  for (const auto& row : rows) TRY(repair_one(db, row));
  // Counts without joins, so it also finds rows the repair could not reach: those whose intent
  // event is missing, or whose named terminal event no longer exists.
  const std::uint64_t remaining =
      TRY(detail::count_query(db, std::string("SELECT COUNT(*) FROM executions e WHERE ") + std::string(kLacksMetadata), {}));
  if (remaining > 0)
    return fail(LedgerError{"ledger_migration_required", "legacy local tool rows are missing enforcement metadata"});
  return {};
}

// The immediate transaction takes the write lock before the version is read, so two processes
// opening the ledger together migrate one after the other. The same steps run for an older and for
// the current version; each finds nothing to do when its work is already done.
Status migrate_schema(sqlite::Connection& db) {
  auto tx = sqlite::Transaction::begin(db, sqlite::TxMode::immediate);
  if (!tx) return fail(unavailable(tx.error()));
  auto version = db.user_version();
  if (!version) return fail(unavailable(version.error()));
  // Checked before any DDL, so a database written by a newer schema is left untouched.
  if (*version > kLedgerSchemaVersion)
    return fail(LedgerError{"ledger_schema_newer", "local tool ledger schema is newer than this app"});
  if (auto created = db.exec(kCreateTables); !created) return fail(unavailable(created.error()));
  TRY(migrate_columns(db, "executions", kExecutionColumns));
  TRY(migrate_columns(db, "claims", kClaimColumns));
  TRY(repair_legacy_rows(db));
  if (auto indexed = db.exec(kCreateIndexes); !indexed) return fail(unavailable(indexed.error()));
  // `user_version` is part of the transaction, so the new number becomes visible only together
  // with the finished tables, repairs and indexes.
  if (auto set = db.set_user_version(kLedgerSchemaVersion); !set) return fail(unavailable(set.error()));
  if (auto committed = tx->commit(); !committed) return fail(unavailable(committed.error()));
  return {};
}

// The name is spliced into the SQL, so callers pass literals only.
Result<std::uint64_t> pragma_value(sqlite::Connection& db, std::string_view name) {
  return detail::count_query(db, std::string("PRAGMA ") + std::string(name), {});
}

LedgerError capacity_error(bool terminal) {
  return {terminal ? "ledger_terminal_capacity_exceeded" : "ledger_capacity_exceeded",
          "local tool audit write exceeds reserved capacity"};
}

// Writes the length as eight big-endian bytes, then the bytes: "ab" becomes seven zero bytes, 02,
// 61, 62. Without the lengths, the pairs "ab", "c" and "a", "bc" would give the same message.
void put_length_prefixed(std::string& out, std::string_view bytes) {
  std::uint64_t n = bytes.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(bytes);
}

}  // namespace

// A path that does not exist passes, since the first run has yet to create it. `lstat` looks at
// the link itself, so a link to a missing target is refused too.
Status check_ledger_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(unavailable(path.string() + ": " + errno_text(errno)));
  }
  if (S_ISLNK(st.st_mode)) return fail(unavailable(std::string(kSymlinkRefused)));
  return {};
}

Result<sqlite::Connection> open_ledger_connection(const std::filesystem::path& path) {
  TRY(check_ledger_path(path));
  // Comes before the SQLite open, which would otherwise create a missing file with a mode taken
  // from the umask.
  if (auto made = sqlite::create_owner_only(path); !made)
    return fail(unavailable(path.string() + ": " + errno_text(made.error())));
  sqlite::OpenOptions options;
  // NOMUTEX turns off the connection's own locking, so one connection must not be used by two
  // threads at once.
  options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  options.busy_timeout_ms = 5000;
  auto db = sqlite::Connection::open(path, options);
  if (!db) return fail(unavailable(db.error()));
  // Foreign keys are a per-connection setting that SQLite ignores inside a transaction, so it is
  // set here on each new connection. FULL makes a commit wait for the disk, so a receipt reported
  // as stored is not lost when power fails.
  for (std::string_view pragma : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = DELETE", "PRAGMA synchronous = FULL"})
    if (auto set = db->exec_when_free(pragma); !set) return fail(unavailable(set.error()));
  return std::move(*db);
}

Result<LedgerConfig> open_local_tool_ledger_at(const std::filesystem::path& path) {
  TRY(check_ledger_path(path));
  LedgerConfig config;
  config.path = path;
  {
    // The block closes the connection before `chmod_nofollow` opens the file. POSIX record locks
    // belong to the process and are dropped when any descriptor of that file is closed, so a
    // connection still open here could lose its locks.
    sqlite::Connection db = TRY(open_ledger_connection(path));
    TRY(migrate_schema(db));
  }
  TRY(chmod_nofollow(path, O_RDONLY, 0600));
  return config;
}

Result<LedgerConfig> open_local_tool_ledger() {
  auto home = home_dir();
  if (!home) return fail(unavailable("HOME and USERPROFILE are unset"));
  const std::filesystem::path relative = std::filesystem::path(".orrivel-studio") / "local-tool-broker" / "v1";
  const std::filesystem::path dir = *home / relative;
  // Checked before anything is created below it, and again afterwards, when the directory is sure
  // to exist.
  TRY(check_ledger_path(dir));
  TRY(ensure_ledger_dir(*home, relative));
  TRY(check_ledger_path(dir));
  TRY(chmod_nofollow(dir, O_RDONLY | O_DIRECTORY, 0700));
  return open_local_tool_ledger_at(dir / kLedgerFileName);
}

// Accepts exactly 64 hex digits in either case and does not fold the case.
Status check_ledger_key(std::string_view text) {
  const bool ok = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                  });
  if (!ok) return fail(LedgerError{"ledger_invalid_key", "ledger keys must be SHA-256 digests"});
  return {};
}

Status capacity_verdict(const PageCounts& pages, std::uint64_t estimate, bool terminal, std::uint64_t max_bytes,
                        std::uint64_t terminal_reserve_bytes) {
  const std::uint64_t page_size = std::max<std::uint64_t>(pages.page_size, 1);
  // Rounds up without adding to `estimate` first, which could overflow. With 4096-byte pages, 5000
  // bytes give 1 + 1 = 2 payload pages and so 2 * 8 + 2 = 18 needed pages.
  const std::uint64_t payload_pages = estimate / page_size + (estimate % page_size != 0 ? 1 : 0);
  const std::uint64_t needed = sat_add(sat_mul(payload_pages, 8), std::uint64_t{2});
  // The file grows only by what the free pages do not cover. At 100 pages with 10 free, 18 needed
  // pages project to 108; with 30 free the file stays at 100.
  const std::uint64_t projected = sat_add(pages.page_count, sat_sub(needed, pages.freelist_count));
  if (sat_mul(projected, page_size) > max_bytes) return fail(capacity_error(terminal));
  // Other writes must also leave the reserve untouched, so that executions already admitted can
  // still store their receipts when the ledger is nearly full. Free pages count as room here: 100
  // pages with 30 free and 18 needed make 88 used. A reserve of `max_bytes` or more leaves a limit
  // of 0 and refuses every non-terminal write.
  if (!terminal) {
    const std::uint64_t used = sat_add(sat_sub(pages.page_count, pages.freelist_count), needed);
    if (sat_mul(used, page_size) > sat_sub(max_bytes, terminal_reserve_bytes)) return fail(capacity_error(false));
  }
  return {};
}

Status ledger_capacity_check(sqlite::Connection& db, std::uint64_t estimate, bool terminal, std::uint64_t max_bytes,
                             std::uint64_t terminal_reserve_bytes) {
  PageCounts pages;
  pages.page_count = TRY(pragma_value(db, "page_count"));
  pages.freelist_count = TRY(pragma_value(db, "freelist_count"));
  pages.page_size = std::max<std::uint64_t>(TRY(pragma_value(db, "page_size")), 1);
  // The limit is not set below the current size. With 1 MiB and 4096-byte pages it would be 256,
  // but a file of 300 pages gets 300, and the verdict then refuses the write.
  const std::uint64_t max_pages = std::max(max_bytes / pages.page_size, pages.page_count);
  const std::int64_t limit = TRY(to_sql_int(max_pages));
  // A pragma takes no bound values; the number is formatted here.
  if (auto set = db.exec("PRAGMA max_page_count = " + std::to_string(limit)); !set) return fail(unavailable(set.error()));
  return capacity_verdict(pages, estimate, terminal, max_bytes, terminal_reserve_bytes);
}

// Begins no transaction, so the deletes are atomic only if the caller holds one. A clock smaller
// than the retention gives a cutoff of 0 instead of wrapping around.
Status ledger_prune(sqlite::Connection& db, std::uint64_t now_ms, std::uint64_t retention_ms) {
  const std::int64_t cutoff = TRY(to_sql_int(sat_sub(now_ms, retention_ms)));
  auto run = [&](std::string_view sql, std::initializer_list<sqlite::Value> params) -> Status {
    if (auto done = db.execute(sql, params); !done) return fail(unavailable(done.error()));
    return {};
  };
  // A temporary table lasts as long as its connection, so a later prune on the same connection
  // finds it already there and has to empty it first.
  TRY(run("CREATE TEMP TABLE IF NOT EXISTS local_tool_prune_ids (execution_id TEXT PRIMARY KEY)", {}));
  TRY(run("DELETE FROM temp.local_tool_prune_ids", {}));
  // Takes only executions that ended as completed or failed and have no event at or after the
  // cutoff; a time equal to the cutoff is kept. Unresolved executions have a NULL outcome and do
  // not match, and indeterminate ones are not in the list, so both stay.
  TRY(run("INSERT INTO temp.local_tool_prune_ids (execution_id)"
          " SELECT e.execution_id FROM executions e"
          " WHERE e.terminal_outcome IN ('completed', 'failed') AND e.terminal_at_ms < ?1"
          " AND NOT EXISTS (SELECT 1 FROM audit_events a WHERE a.execution_id = e.execution_id AND a.occurred_at_ms >= ?1)",
          {cutoff}));
  // Still refers to the INSERT above; a statement placed in between would change the count.
  if (db.changes() > 0) {
    // Claims go first because they reference executions, and with foreign keys on the next delete
    // would fail while one remains.
    TRY(run("DELETE FROM claims WHERE execution_id IN (SELECT execution_id FROM temp.local_tool_prune_ids)", {}));
    TRY(run("DELETE FROM executions WHERE execution_id IN (SELECT execution_id FROM temp.local_tool_prune_ids)", {}));
    TRY(run("DELETE FROM audit_events WHERE execution_id IN (SELECT execution_id FROM temp.local_tool_prune_ids)", {}));
  }
  // Runs even when no execution was pruned, and removes old events that have no execution row.
  TRY(run("DELETE FROM audit_events WHERE occurred_at_ms < ?1"
          " AND NOT EXISTS (SELECT 1 FROM executions e WHERE e.execution_id = audit_events.execution_id)",
          {cutoff}));
  return {};
}

// The device's signing seed keys an HMAC over the label and the tenant id. The same device and
// tenant give the same key each time, so it can be derived again when needed, while another tenant
// or device gives a different one.
SecretBytes ledger_privacy_key(const DeviceIdentity& device, std::string_view tenant_id) {
  std::string message;
  put_length_prefixed(message, kPrivacyKeyLabel);
  put_length_prefixed(message, tenant_id);
  const auto seed = device.signing_key.seed();
  Sha256 mac = hmac_sha256(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), message);
  SecretBytes key(mac);
  // Wipes the local digest, which holds the same bytes as the returned key and would otherwise
  // stay on the stack.
  secure_zero(mac.data(), mac.size());
  return key;
}

}  // namespace orrivel::local_tool_ledger
