/*
 * Wraps the SQLite C API in owning handles and turns its result codes into DbError values. A
 * Connection prepares Statements; values are bound, rows are stepped through and columns are read
 * from the current row. Error text is copied out at the point of failure, since SQLite keeps only
 * the latest message per connection. A Transaction holds a plain pointer to its Connection, which
 * must therefore stay in place and outlive it.
 */
#include "bridge/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace orrivel::sqlite {
namespace {

// The text belongs to the connection's most recent call, so this must run before another call on
// the same connection replaces it.
DbError error_of(sqlite3* db, int rc) {
  if (db == nullptr) return DbError{rc, sqlite3_errstr(rc)};
  return DbError{rc, sqlite3_errmsg(db)};
}

}  // namespace

std::expected<void, int> create_owner_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // With O_EXCL an existing file or a link at the path gives EEXIST, which counts as success and
    // leaves the mode of what is there untouched.
    if (errno == EEXIST) return {};
    return std::unexpected(errno);
  }
  // The umask may have taken bits the owner needs; it can never have added any.
  (void)::fchmod(fd, 0600);
  ::close(fd);
  return {};
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first, or it would leak. The v2 close tolerates statements
    // that are still unfinalized: SQLite then frees the connection once the last of them is gone.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

DbResult<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, options.flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite can hand back a handle even when the open fails. Taking ownership before the check
  // closes it on the error path too.
  Connection db(raw);
  if (rc != SQLITE_OK) {
    // The text is copied while the handle is still open, because db closes it on return. A null
    // handle, as when memory runs out, leaves only the code to describe.
    DbError error = raw != nullptr ? DbError{sqlite3_extended_errcode(raw), sqlite3_errmsg(raw)} : error_of(nullptr, rc);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(raw, options.busy_timeout_ms);
  return db;
}

DbStatus Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

// The batch runs at least once, even with a zero limit, and each retry starts again from its first
// statement, so the batch must bear repeating. Errors other than busy or locked return at once.
DbStatus Connection::exec_when_free(std::string_view sql, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    DbStatus done = exec(sql);
    if (done || !done.error().busy() || std::chrono::steady_clock::now() >= deadline) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no terminator. Only the first statement is compiled;
  // anything after it is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc));
  }
  return Statement(db_, stmt);
}

DbStatus Connection::execute(std::string_view sql, std::span<const Value> params) {
  Statement stmt = TRY(prepare(sql));
  // A failed bind returns before the statement has run, and the destructor finalizes it.
  TRY(stmt.bind_all(params));
  return stmt.run();
}

DbResult<int64_t> Connection::user_version() {
  Statement stmt = TRY(prepare("PRAGMA user_version"));
  const bool row = TRY(stmt.step());
  return row ? stmt.column_int(0) : 0;
}

DbStatus Connection::set_user_version(int64_t version) {
  // PRAGMA takes no bound parameters; the value is an integer we format ourselves.
  return exec("PRAGMA user_version = " + std::to_string(version));
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
DbError Connection::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The old statement is finalized before the new one is taken over. The other object keeps its
    // connection pointer but no statement, so its destructor does nothing.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

DbStatus Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's value may go away before
    // the statement is stepped.
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    const auto& b = std::get<std::vector<uint8_t>>(value);
    // A zero-length blob must stay a blob, not become NULL.
    rc = b.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                   : sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

DbStatus Statement::bind_all(std::span<const Value> values) {
  // Parameters count from 1: values[0] goes to ?1. The first failure stops the loop and leaves the
  // earlier values bound.
  for (size_t i = 0; i < values.size(); ++i) TRY(bind(static_cast<int>(i + 1), values[i]));
  return {};
}

DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

DbStatus Statement::run() {
  while (TRY(step())) {
  }
  return {};
}

// sqlite3_reset alone keeps the old values bound. Clearing them too means a parameter not bound
// again is NULL in the next run, not left over from the last one.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  // The text is fetched before its size, since the fetch may convert the value and change its
  // length. The size then preserves embedded zero bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return text == nullptr ? std::string() : std::string(text, static_cast<size_t>(size));
}

std::vector<uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + size);
}

Value Statement::column_value(int column) const {
  // The type is asked before any value is read, because a converting read can leave the reported
  // type undefined.
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return column_int(column);
    case SQLITE_FLOAT: return column_double(column);
    case SQLITE_TEXT: return column_text(column);
    case SQLITE_BLOB: return column_blob(column);
    default: return std::monostate{};
  }
}

DbResult<Transaction> Transaction::begin(Connection& db, TxMode mode) {
  const char* sql = mode == TxMode::immediate ? "BEGIN IMMEDIATE" : mode == TxMode::exclusive ? "BEGIN EXCLUSIVE" : "BEGIN";
  // The guard exists only after BEGIN has succeeded, so a failed BEGIN has nothing to roll back.
  TRY(db.exec(sql));
  return Transaction(&db);
}

Transaction::~Transaction() { rollback(); }

DbStatus Transaction::commit() {
  if (db_ == nullptr) return std::unexpected(DbError{SQLITE_MISUSE, "transaction already ended"});
  // On failure db_ stays set, so the caller may try again, and otherwise the destructor rolls
  // back.
  TRY(db_->exec("COMMIT"));
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (db_ == nullptr) return;
  // A failed COMMIT or a busy statement may already have ended the transaction.
  if (sqlite3_get_autocommit(db_->get()) == 0) db_->exec("ROLLBACK");
  // Ends the guard: a second rollback does nothing, and a later commit reports SQLITE_MISUSE.
  db_ = nullptr;
}

}  // namespace orrivel::sqlite

namespace orrivel {
ErrorRecord db_failed_error(std::string message) { return {"db_failed", std::move(message)}; }
}  // namespace orrivel
