#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "bridge/fsutil.h"
#include "bridge/librarian.h"
#include "bridge/paths.h"

namespace orrivel::librarian {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kTokenizer = "tokenize = 'porter unicode61 remove_diacritics 1'";

std::string files_schema() {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS files ("
      "id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, display_name TEXT NOT NULL, "
      "extension TEXT NOT NULL DEFAULT '', size_bytes INTEGER NOT NULL, mtime_unix INTEGER NOT NULL, "
      "content_sha TEXT, indexed_at INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS idx_files_extension ON files(extension);"
      "CREATE INDEX IF NOT EXISTS idx_files_mtime ON files(mtime_unix);"
      "CREATE INDEX IF NOT EXISTS idx_files_path_prefix ON files(path);"
      "CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(content, display_name, {});"
      "CREATE TABLE IF NOT EXISTS indexed_roots (path TEXT NOT NULL PRIMARY KEY, indexed_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS librarian_security_state ("
      "key TEXT NOT NULL PRIMARY KEY, value TEXT NOT NULL, recorded_at INTEGER NOT NULL);",
      kTokenizer);
}

constexpr std::string_view kEmbeddingColumns[] = {
    "ALTER TABLE files ADD COLUMN embedding_model TEXT",
    "ALTER TABLE files ADD COLUMN embedding_blob BLOB",
    "ALTER TABLE files ADD COLUMN embedded_at INTEGER",
    "ALTER TABLE files ADD COLUMN embedded_content_sha TEXT",
};

std::string chunks_schema() {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS chunks ("
      "id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL, path TEXT NOT NULL, display_name TEXT NOT NULL, "
      "ordinal INTEGER NOT NULL, char_start INTEGER NOT NULL, char_end INTEGER NOT NULL, content TEXT NOT NULL, "
      "content_sha TEXT NOT NULL, embedding_model TEXT, embedding_blob BLOB, embedded_at INTEGER, "
      "indexed_at INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS idx_chunks_file ON chunks(file_id);"
      "CREATE INDEX IF NOT EXISTS idx_chunks_path ON chunks(path);"
      "CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(content, {});",
      kTokenizer);
}

}  // namespace

ErrorRecord invalid_path_error(std::string message) { return {"invalid_path", std::move(message)}; }

ErrorRecord protected_path_error(std::string_view path, std::string_view class_name) {
  return {"protected_path",
          fmt::format("{} is protected credential, browser, keychain, or authority state ({})", path, class_name)};
}

Result<fsys::path> librarian_db_path() {
  auto data = state_dir();
  if (!data) return fail(invalid_path_error("neither HOME nor USERPROFILE set"));
  if (auto ec = make_dir_all(data->parent_path())) return fail(io_failed_error("mkdir state dir: " + ec.message()));
  if (auto ec = fs::ensure_private_dir(*data)) return fail(io_failed_error("mkdir state dir: " + ec.message()));
  return *data / kLibrarianDbFileName;
}

Result<sqlite::Connection> open_librarian_db(const fsys::path& path) {
  const std::string shown = path.string();
  if (shown.find('\0') != std::string::npos)
    return fail(db_failed_error(fmt::format("open {}: path contains a NUL byte", shown)));
  // The index holds personal text.
  if (auto made = sqlite::create_owner_only(path); !made)
    return fail(db_failed_error(fmt::format("open {}: {}", shown, errno_text(made.error()))));
  sqlite::OpenOptions options;
  options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  options.busy_timeout_ms = 5000;
  auto db = sqlite::Connection::open(path, options);
  if (!db) return fail(db_failed_error(fmt::format("open {}: {}", shown, db.error().text)));
  if (auto tuned = db->exec_when_free("PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;"
                            "PRAGMA temp_store = MEMORY;PRAGMA secure_delete = ON;");
      !tuned)
    return fail(db_failed_error("pragmas: " + tuned.error().text));
  return std::move(*db);
}

Status init_librarian_schema(sqlite::Connection& db) {
  if (auto done = db.exec(files_schema()); !done) return fail(db_failed_error("init schema: " + done.error().text));
  // No version is stored: the upgrade is these additions, each skipped when its column exists.
  for (std::string_view alter : kEmbeddingColumns) {
    auto done = db.exec(alter);
    if (!done && done.error().text.find("duplicate column") == std::string::npos)
      return fail(db_failed_error("alter for embeddings: " + done.error().text));
  }
  if (auto done = db.exec(chunks_schema()); !done)
    return fail(db_failed_error("init chunks schema: " + done.error().text));
  return {};
}

bool is_device_identity_path(std::string_view path) {
  constexpr std::string_view kRelative = ".orrivel-studio/device-identity.json";
  std::string folded(path);
  for (char& c : folded) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded.size() > kRelative.size()) return folded.ends_with("/" + std::string(kRelative));
  return folded == kRelative;
}

Result<std::optional<std::int64_t>> librarian_rotation_latch() {
  const fsys::path path = TRY(librarian_db_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::int64_t>();
  if (::lstat(path.c_str(), &st) != 0)
    return fail(io_failed_error("inspect librarian security store: " + errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(io_failed_error("librarian security store must be a regular non-link file"));

  sqlite::OpenOptions options;
  options.flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  options.busy_timeout_ms = 5000;
  auto db = sqlite::Connection::open(path, options);
  if (!db) return fail(db_failed_error("open librarian security store: " + db.error().text));

  auto has_table = [&]() -> sqlite::DbResult<bool> {
    auto stmt = TRY(db->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'librarian_security_state'"));
    return stmt.step();
  }();
  if (!has_table) return fail(db_failed_error("inspect librarian security schema: " + has_table.error().text));
  if (!*has_table) return std::optional<std::int64_t>();

  auto recorded = [&]() -> sqlite::DbResult<std::optional<std::int64_t>> {
    auto stmt = TRY(db->prepare("SELECT recorded_at FROM librarian_security_state WHERE key = ?1 LIMIT 1"));
    TRY(stmt.bind_all({std::string(kRotationLatchKey)}));
    if (!TRY(stmt.step())) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(stmt.column_int(0));
  }();
  if (!recorded) return fail(db_failed_error("read librarian rotation latch: " + recorded.error().text));
  return *recorded;
}

}  // namespace orrivel::librarian
