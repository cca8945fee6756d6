// The one SQLite layer every store uses: owning handles for connection and statement, errors that
// keep SQLite's code and text, and a transaction guard that rolls back unless committed. Stores
// hold only their schema, queries and record types; none of them touches the C API directly.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/error.h"

namespace orrivel::sqlite {

// A failure of the engine: its extended result code and its own text (sqlite3_errmsg, or
// sqlite3_errstr of the code where there is no connection). Stores turn it into their own
// ErrorRecord with a step name in front ("prepare list: " + text).
struct DbError {
  int code = SQLITE_ERROR;
  std::string text;
  int primary() const { return code & 0xff; }
  bool busy() const { return primary() == SQLITE_BUSY || primary() == SQLITE_LOCKED; }
};

template <class T>
using DbResult = std::expected<T, DbError>;
using DbStatus = DbResult<void>;

// A bound or read value. std::monostate is SQL NULL.
using Value = std::variant<std::monostate, int64_t, double, std::string, std::vector<uint8_t>>;

class Statement;

// Makes a missing database file owner-only (0600) before the engine first opens it: the engine
// would create it with its default mode (0644 less the umask), and the journal and write-ahead
// files it adds later copy the database file's mode. An existing file, or a link at the path, is
// left for the open to judge (it never follows a link). The failure is the errno of the create.
std::expected<void, int> create_owner_only(const std::filesystem::path& path);

struct OpenOptions {
  // SQLITE_OPEN_* flags; SQLITE_OPEN_NOFOLLOW is always added so a link at the file is refused.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int busy_timeout_ms = 5000;
};

// One open connection; closed (sqlite3_close_v2) when it goes out of scope.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Opens `path` with the flags given, sets the busy time-out and turns on extended result codes.
  static DbResult<Connection> open(const std::filesystem::path& path, const OpenOptions& options = {});

  // Runs one or more statements without results (pragmas, schema batches).
  DbStatus exec(std::string_view sql);
  // Runs a pragma batch that may need the file to itself (a journal mode change). Two connections
  // that meet there at once deadlock, and SQLite answers that with SQLITE_BUSY at once rather than
  // through the busy handler: the batch is tried again, until `within` has passed.
  DbStatus exec_when_free(std::string_view sql, std::chrono::milliseconds within = std::chrono::seconds(5));
  DbResult<Statement> prepare(std::string_view sql);
  // Prepares, binds the values in order (?1, ?2, ...) and steps to completion.
  DbStatus execute(std::string_view sql, std::span<const Value> params = {});
  DbStatus execute(std::string_view sql, std::initializer_list<Value> params) {
    return execute(sql, std::span<const Value>(params.begin(), params.size()));
  }

  DbResult<int64_t> user_version();
  DbStatus set_user_version(int64_t version);
  int64_t changes() const;
  int64_t last_insert_rowid() const;
  // The connection's last error, as this layer reports it.
  DbError last_error() const;

  sqlite3* get() const { return db_; }
  bool valid() const { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement; finalized when it goes out of scope. Values are bound by 1-based index.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  DbStatus bind(int index, const Value& value);
  DbStatus bind_all(std::span<const Value> values);
  DbStatus bind_all(std::initializer_list<Value> values) {
    return bind_all(std::span<const Value>(values.begin(), values.size()));
  }
  // true when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Steps until done, ignoring rows.
  DbStatus run();
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  int64_t column_int(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::vector<uint8_t> column_blob(int column) const;
  Value column_value(int column) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class TxMode { deferred, immediate, exclusive };

// BEGIN on construction through begin(); ROLLBACK in the destructor unless commit() succeeded.
class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& db, TxMode mode = TxMode::deferred);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  DbStatus commit();
  void rollback();

 private:
  explicit Transaction(Connection* db) : db_(db) {}
  Connection* db_ = nullptr;
};

}  // namespace orrivel::sqlite

namespace orrivel {
// {"db_failed", message}: every database failure of the librarian, the vault and the rotation's
// latch clearing, the message a step name followed by the engine's text.
ErrorRecord db_failed_error(std::string message);
}  // namespace orrivel
