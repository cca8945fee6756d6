/*
 * Removes protected paths from the index database: file rows, chunk rows, their full-text entries
 * and indexed roots. The rows are collected first, then a latch is stored if a device identity
 * path was among them, and only then does deletion start. One memo of path classes serves all the
 * scans. A set latch makes the purge end in a rotation error even though the deletions have been
 * carried out.
 */
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include "bridge/clock.h"
#include "bridge/files.h"
#include "bridge/librarian.h"
#include "bridge/librarian/internal.h"
#include "bridge/operator_authorization/rotation_records.h"

namespace orrivel::librarian {
namespace {

struct Row {
  std::int64_t id;
  std::string path;
};

// The step text brings its own colon and space, so callers must keep that ending.
ErrorRecord step_failed(std::string_view step, const sqlite::DbError& error) {
  return db_failed_error(std::string(step) + error.text);
}

// The rows of `SELECT id, path FROM <table>` whose path is protected, in query order. A row whose
// path is not text cannot be classified and is skipped.
Result<std::vector<Row>> protected_rows(sqlite::Connection& db, detail::PathClassMemo& memo, std::string_view sql,
                                        std::string_view scan_step, std::string_view query_step) {
  // The statement must select the id first and the path second, as the column numbers below
  // expect.
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(step_failed(scan_step, stmt.error()));
  std::vector<Row> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(step_failed(query_step, row.error()));
    if (!*row) break;
    // The type is asked before the text is read, since SQLite may convert a value on reading and
    // its type is then undefined.
    if (sqlite3_column_type(stmt->get(), 1) != SQLITE_TEXT) continue;
    std::string path = stmt->column_text(1);
    if (memo.classify(path)) out.push_back({stmt->column_int(0), std::move(path)});
  }
  return out;
}

Status run_step(sqlite::Connection& db, std::string_view sql, std::initializer_list<sqlite::Value> params,
                std::string_view step) {
  if (auto done = db.execute(sql, params); !done) return fail(step_failed(step, done.error()));
  return {};
}

// The presence of the key is enough; its value is not looked at.
bool latch_present(sqlite::Connection& db) {
  auto stmt = db.prepare("SELECT 1 FROM librarian_security_state WHERE key = ?1 LIMIT 1");
  if (!stmt || !stmt->bind_all({std::string(kRotationLatchKey)})) return false;
  auto row = stmt->step();
  return row && *row;
}

// Paths are gathered before anything is deleted, because SQLite leaves open what a running SELECT
// sees once its table changes.
Status delete_protected_roots(sqlite::Connection& db, detail::PathClassMemo& memo) {
  auto stmt = db.prepare("SELECT path FROM indexed_roots");
  if (!stmt) return fail(step_failed("protected root scan: ", stmt.error()));
  std::vector<std::string> roots;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(step_failed("protected root query: ", row.error()));
    if (!*row) break;
    if (sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT) continue;
    std::string path = stmt->column_text(0);
    if (memo.classify(path)) roots.push_back(std::move(path));
  }
  for (const auto& root : roots)
    TRY(run_step(db, "DELETE FROM indexed_roots WHERE path = ?1", {root}, "purge protected root: "));
  return {};
}

}  // namespace

std::optional<std::string> detail::PathClassMemo::classify(const std::string& path) {
  // A path found to be unprotected is remembered too, as an empty class, so a hit in the map has
  // to be told apart from a class being present. Entries are not refreshed: a change on disk
  // during the purge goes unnoticed for paths already met.
  if (auto it = known_.find(path); it != known_.end()) return it->second;
  auto found = files::classify_credential_path(path);
  std::optional<std::string> cls = found ? std::optional<std::string>(std::string(*found)) : std::nullopt;
  known_.emplace(path, cls);
  return cls;
}

Result<std::uint64_t> purge_protected_index_rows(sqlite::Connection& db) {
  // A failing latch query counts as a clear latch: the cleaning below still runs.
  const bool latched_before = latch_present(db);

  // Every row's path is classified, and the classifier resolves each one on disk: one scope holds
  // the home roots for the whole purge, and each distinct path (a file's chunks repeat its path)
  // is classified once.
  files::ProtectedPathScope scope;
  detail::PathClassMemo memo;
  const auto files =
      TRY(protected_rows(db, memo, "SELECT id, path FROM files", "protected file scan: ", "protected file query: "));
  // Chunks are also judged by their own path, which catches those whose file row is gone or
  // carries a different path.
  const auto chunks =
      TRY(protected_rows(db, memo, "SELECT id, path FROM chunks", "protected chunk scan: ", "protected chunk query: "));

  bool exposed = false;
  for (const auto* rows : {&files, &chunks})
    for (const Row& r : *rows)
      if (!exposed && is_device_identity_path(r.path)) exposed = true;
  // Stored before the deletions, because afterwards no row is left to show the exposure and later
  // runs depend on the latch. On a repeat only the value is replaced, so recorded_at keeps the
  // time of the first record.
  if (exposed)
    TRY(run_step(db,
                 "INSERT INTO librarian_security_state(key, value, recorded_at) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 {std::string(kRotationLatchKey), std::string(kRotationLatchValue), static_cast<std::int64_t>(now_secs())},
                 "record device identity exposure: "));

  // Joins chunks protected by their own path with the children of protected files, each id once.
  // If the paths give 4 and 7 and file 2 owns 7 and 9, the set is 4, 7, 9.
  std::set<std::int64_t> chunk_ids;
  for (const Row& r : chunks) chunk_ids.insert(r.id);
  for (const Row& f : files) {
    auto stmt = db.prepare("SELECT id FROM chunks WHERE file_id = ?1");
    if (!stmt) return fail(step_failed("protected child chunks: ", stmt.error()));
    if (auto bound = stmt->bind_all({f.id}); !bound) return fail(step_failed("protected child chunks: ", bound.error()));
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(step_failed("protected child chunk query: ", row.error()));
      if (!*row) break;
      if (sqlite3_column_type(stmt->get(), 0) == SQLITE_INTEGER) chunk_ids.insert(stmt->column_int(0));
    }
  }

  // Full-text entries go before their rows, and chunks before files. If a step fails, the
  // remaining row still leads the next purge to what is left; in the reverse order, text or child
  // chunks could stay behind with nothing pointing to them.
  for (std::int64_t id : chunk_ids) {
    TRY(run_step(db, "DELETE FROM chunks_fts WHERE rowid = ?1", {id}, "purge protected chunk FTS: "));
    TRY(run_step(db, "DELETE FROM chunks WHERE id = ?1", {id}, "purge protected chunk: "));
  }
  for (const Row& f : files) {
    TRY(run_step(db, "DELETE FROM files_fts WHERE rowid = ?1", {f.id}, "purge protected file FTS: "));
    TRY(run_step(db, "DELETE FROM files WHERE id = ?1", {f.id}, "purge protected file: "));
  }
  // Roots come last and are not part of the returned count.
  TRY(delete_protected_roots(db, memo));

  if (!chunk_ids.empty() || !files.empty()) {
    // A full-text delete only adds a tombstone; the deleted terms stay in the index's older
    // segments until they are merged. Merging everything now is what makes the text gone.
    for (std::string_view table : {"files_fts", "chunks_fts"})
      if (auto done = db.exec(std::string("INSERT INTO ") + std::string(table) + "(" + std::string(table) +
                              ") VALUES ('optimize')");
          !done)
        return fail(step_failed("merge protected-data full-text index: ", done.error()));
    // Page images in the write-ahead log can still hold the old text after the merge. TRUNCATE
    // copies the log into the database and cuts it to zero length; SQLite refuses this inside an
    // open write transaction.
    if (auto done = db.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !done)
      return fail(step_failed("truncate protected-data WAL: ", done.error()));
  }

  // A latch from an earlier run is enough, even if this run found nothing. Nothing here clears it,
  // so calls keep failing while its row exists.
  if (latched_before || exposed) {
    std::fputs("[librarian-security] device identity index exposure detected; rotation required\n", stderr);
    return fail(rotation_required_error());
  }
  // One protected file with chunks 4, 7 and 9 gives 4; full-text entries are not counted
  // separately.
  const std::uint64_t count = files.size() + chunk_ids.size();
  return count;
}

}  // namespace orrivel::librarian
