// Rows of the librarian's index written the way an index run writes them: the file row, its
// full-text row, and one chunk with its full-text row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "bridge/librarian.h"
#include "bridge/sqlite.h"

namespace orrivel::librarian::testing {

// Opens the index under the current test's home. Tests call this after a run and then count its
// rows, so setting up the schema again must leave existing rows in place.
inline sqlite::Connection open_index() {
  auto path = librarian_db_path();
  EXPECT_TRUE(path) << path.error().message;
  auto db = open_librarian_db(*path);
  EXPECT_TRUE(db) << db.error().message;
  auto schema = init_librarian_schema(*db);
  EXPECT_TRUE(schema) << schema.error().message;
  return std::move(*db);
}

// Returns the chunk's id.
inline std::int64_t index_file(sqlite::Connection& db, std::int64_t id, const std::filesystem::path& path,
                               const std::string& text) {
  const std::string p = path.string(), name = path.filename().string();
  // The caller picks the id, which must be unused. The non-null content_sha marks the file as one
  // that has text.
  EXPECT_TRUE(db.execute("INSERT INTO files(id, path, display_name, extension, size_bytes, mtime_unix, content_sha, "
                         "indexed_at) VALUES (?1, ?2, ?3, '', ?4, 1, 'sha', 1)",
                         {id, p, name, static_cast<std::int64_t>(text.size())}));
  // The full-text row is tied to its file only by sharing the id as rowid.
  EXPECT_TRUE(db.execute("INSERT INTO files_fts(rowid, content, display_name) VALUES (?1, ?2, ?3)", {id, text, name}));
  EXPECT_TRUE(db.execute("INSERT INTO chunks(file_id, path, display_name, ordinal, char_start, char_end, content, "
                         "content_sha, indexed_at) VALUES (?1, ?2, ?3, 0, 0, ?4, ?5, 'sha', 1)",
                         {id, p, name, static_cast<std::int64_t>(text.size()), text}));
  // Read before the next insert on this connection can change it; the chunk's full-text row must
  // carry the same id.
  const std::int64_t chunk = db.last_insert_rowid();
  EXPECT_TRUE(db.execute("INSERT INTO chunks_fts(rowid, content) VALUES (?1, ?2)", {chunk, text}));
  return chunk;
}

// Returns the first column of the first row, or -1 when the query fails or has no row, a value
// count(*) cannot give.
inline std::int64_t count(sqlite::Connection& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().text;
  if (!stmt || !stmt->step().value_or(false)) return -1;
  return stmt->column_int(0);
}

}  // namespace orrivel::librarian::testing
