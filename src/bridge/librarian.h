// The librarian's file index: one SQLite database, `librarian.sqlite3` in the data directory,
// which every index operation opens on its own connection (path, open and tune, schema, purge,
// its own work, close), the protected-data purge that runs first on every such connection, and
// the device-identity exposure latch that the purge records and the device rotation clears.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "bridge/sqlite.h"

namespace orrivel::librarian {

inline constexpr std::string_view kLibrarianDbFileName = "librarian.sqlite3";
// The exposure latch: one row of `librarian_security_state`.
inline constexpr std::string_view kRotationLatchKey = "device_identity_indexed_rotation_required";
inline constexpr std::string_view kRotationLatchValue = "rotation_required";

// Error kinds of the librarian:
//   "db_failed"      db_failed_error: a step name, ": " and SQLite's text
//   "invalid_path"   invalid_path_error: the message given
//   "protected_path" protected_path_error: path + " is protected credential, browser, keychain,
//                    or authority state (" + class + ")"
//   "io_failed"      io_failed_error: the message given
ErrorRecord invalid_path_error(std::string message);
ErrorRecord protected_path_error(std::string_view path, std::string_view class_name);

// `librarian.sqlite3` in the data directory. A missing data directory is created with mode 0700
// (an existing one must be a directory owned by the effective user, not a link); the database
// file itself is never created here. Errors: invalid_path "neither HOME nor USERPROFILE set",
// io_failed "mkdir state dir: " + the system's text.
Result<std::filesystem::path> librarian_db_path();

// Opens read-write (created when missing, as an owner-only 0600 file, so its log and shared-memory
// files are 0600 too), busy time-out 5000 ms, then journal mode WAL, synchronous NORMAL,
// temporary store in memory and secure delete on. Errors: db_failed "open " + path + ": " + text,
// db_failed "pragmas: " + text. A symbolic link at the path is refused.
Result<sqlite::Connection> open_librarian_db(const std::filesystem::path& path);

// Creates the six tables and five indexes when missing and adds the four embedding columns to a
// `files` table made before they existed. Idempotent; called after every open. Errors:
// db_failed "init schema: ", "alter for embeddings: ", "init chunks schema: " + text; a failure
// leaves what the completed statements made.
Status init_librarian_schema(sqlite::Connection& db);

// True for a path whose text, with backslashes as slashes and ASCII letters lower-cased, ends in
// "/.orrivel-studio/device-identity.json" or is exactly ".orrivel-studio/device-identity.json".
bool is_device_identity_path(std::string_view path);

// Deletes every protected `files` row (with its full-text row and its chunks), every protected
// `chunks` row (with its full-text row) and every protected `indexed_roots` row, a row being
// protected when its path has a protected-path class. When a deleted file or chunk is the device
// identity file, records the exposure latch (a latch already there keeps its first time). After
// deleting files or chunks it merges both full-text indexes, so the deleted terms leave their
// segments, and truncates the write-ahead log. Answers rotation_required_error whenever the
// latch exists after the cleaning, whatever its value, and writes one line to standard error
// then; otherwise the number of file rows plus chunk ids deleted. Other failures are db_failed
// with the step's name; rows deleted before a failure stay deleted. Runs on the caller's
// connection without a transaction.
Result<std::uint64_t> purge_protected_index_rows(sqlite::Connection& db);

// The latch's `recorded_at`, read from an existing database opened read-only without creating or
// changing anything; none when there is no database file, no `librarian_security_state` table or
// no latch row. The row counts by its key alone, as for the purge: a latch the purge refuses on is
// never invisible to the rotation. Errors: io_failed "inspect librarian security store: " +
// text, io_failed "librarian security store must be a regular non-link file" (a link or a
// non-file at the path), db_failed "open librarian security store: ", "inspect librarian
// security schema: ", "read librarian rotation latch: " + text.
Result<std::optional<std::int64_t>> librarian_rotation_latch();

// ---- Lexical search ----

struct SearchOptions {
  std::optional<std::uint64_t> limit;  // 20 when absent, at most 200
  std::optional<std::string> path_prefix;  // SQLite LIKE: "%" and "_" inside it are wildcards
  std::optional<std::vector<std::string>> extensions;  // compared lower-cased
};

struct SearchHit {
  std::string path;
  std::string display_name;  // the last component of path; the whole path without one
  std::int64_t size_bytes = 0;
  std::int64_t mtime_unix = 0;
  std::string extension;
  double rank = 0;  // BM25, lower is better
  std::string snippet;  // matched terms between "«" and "»", "…" for elisions
};

struct SearchResults {
  bool indexed = false;  // false: no index database yet (nothing is created then)
  std::vector<SearchHit> hits;  // best first
};

// The query as one full-text phrase against the index, best BM25 first. Without a database file
// it answers indexed false and creates nothing; otherwise it opens the index, makes sure of its
// schema, runs the protected-data purge (whose errors it answers unchanged) and drops every hit
// whose path is protected or a credential file. Errors: db_failed "prepare search: ",
// "query search: ", "collect search: " + SQLite's text.
Result<SearchResults> search_index(std::string_view query, const SearchOptions& options = {});

}  // namespace orrivel::librarian
