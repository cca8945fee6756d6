// What the ledger's files share: error builders, the checked conversion of unsigned times to
// SQLite integers, single-value queries and the terminal-record read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/local_tool_ledger.h"

namespace orrivel::local_tool_ledger::detail {

inline constexpr std::string_view kInvalidRecord = "invalid audit record";
inline constexpr std::string_view kTimestampRange = "timestamp exceeds SQLite range";

LedgerError unavailable(std::string message);
LedgerError unavailable(const sqlite::DbError& error);
LedgerError invalid_record(std::string message);

// An unsigned value as a stored integer; above the signed 64-bit range it is refused.
Result<std::int64_t> to_sql_int(std::uint64_t value);

// The first column of the first row as a non-negative integer (a negative value counts as 0).
Result<std::uint64_t> count_query(sqlite::Connection& db, std::string_view sql, std::initializer_list<sqlite::Value> params);

// The record_json of `execution_id`'s terminal receipt, read back; none without one.
Result<std::optional<LocalToolAuditRecord>> read_terminal(sqlite::Connection& db, std::string_view execution_id);

// Stores one event row (no checks); the caller maps a constraint failure.
sqlite::DbStatus insert_event(sqlite::Connection& db, const LocalToolAuditRecord& record, const std::string& json,
                              std::int64_t occurred_at);

// Sets the terminal columns of an unresolved execution; false when no row changed.
Result<bool> mark_terminal(sqlite::Connection& db, const LocalToolAuditRecord& record, std::int64_t occurred_at);

// The shared use lock of this process on the ledger at `ledger_path`, taken (and kept) if not
// yet held.
Status hold_shared_use(const std::filesystem::path& ledger_path);

}  // namespace orrivel::local_tool_ledger::detail
