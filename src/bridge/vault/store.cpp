// The vault database, its records, the entry identity and the retrieval with the key.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"
#include "bridge/vault.h"

namespace orrivel::vault {
namespace {

namespace stdfs = std::filesystem;
using sqlite::Statement;
using sqlite::Value;

// Stores entries in SQLite, reads them back as summaries, digests them for later comparison and
// opens their secrets with the master key. An operation that starts from a name or a filter opens
// its own connection, runs the schema step and then its query. Rows pass through typed column
// readers, so a value of an unexpected storage type becomes an error instead of being converted.
// Listing and identity need no key; vault_get_entry takes one, and it alone here updates an entry.
constexpr std::string_view kPragmas =
    "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;PRAGMA temp_store = MEMORY;";

// Released entries have been reviewed under these declarations; they never change.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS entries ("
    "id INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL UNIQUE, "
    "label TEXT, "
    "url TEXT, "
    "username TEXT, "
    "password_cipher BLOB, "
    "totp_cipher BLOB, "
    "notes_cipher BLOB, "
    "tags TEXT DEFAULT '', "
    "created_at INTEGER NOT NULL, "
    "last_used_at INTEGER"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_entries_tags ON entries(tags);";

// decode_summary reads these by position, 0 to 9, so the order here and the indexes there must
// change together. The sealed columns are reduced to 0 or 1, which keeps their bytes out of a
// summary. Callers append their clauses with a leading space.
constexpr std::string_view kSummaryColumns =
    "SELECT name, label, url, username, password_cipher IS NOT NULL, totp_cipher IS NOT NULL, "
    "notes_cipher IS NOT NULL, tags, created_at, last_used_at FROM entries";

// Domain labels of the two digests; a reviewed identity stays comparable only while these hold.
constexpr std::string_view kMaterialLabel = "orrivel.vault.secret-material1";
constexpr std::string_view kIdentityLabel = "orrivel.vault.entry-identity1";
static_assert(kMaterialLabel.size() == 30 && kIdentityLabel.size() == 29);

ErrorRecord not_found(std::string_view name) { return not_found_error("no vault entry named " + std::string(name)); }

std::string db_text(const sqlite::DbError& e) { return e.text; }

// ---- Column decoding: a column of another storage type is a decoding error ----

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

// A type of its own, so that collect_vault_summaries can skip a row that does not decode while an
// engine failure still ends the list with an error.
struct ColumnError {
  std::string text;
};
template <class T>
using Decoded = std::expected<T, ColumnError>;

ColumnError wrong_type(const Statement& row, int i) {
  const char* name = sqlite3_column_name(row.get(), i);
  return ColumnError{std::string("Invalid column type ") + storage_name(sqlite3_column_type(row.get(), i)) +
                     " at index: " + std::to_string(i) + ", name: " + (name ? name : "")};
}

int type_of(const Statement& row, int i) { return sqlite3_column_type(row.get(), i); }

// The type is checked before the value is read because SQLite would otherwise convert, giving the
// integer 7 as the text "7", and the reported type is undefined after such a conversion.
Decoded<std::string> text_column(const Statement& row, int i) {
  if (type_of(row, i) != SQLITE_TEXT) return std::unexpected(wrong_type(row, i));
  return row.column_text(i);
}

Decoded<std::optional<std::string>> optional_text_column(const Statement& row, int i) {
  if (type_of(row, i) == SQLITE_NULL) return std::optional<std::string>();
  return text_column(row, i);
}

Decoded<std::int64_t> int_column(const Statement& row, int i) {
  if (type_of(row, i) != SQLITE_INTEGER) return std::unexpected(wrong_type(row, i));
  return row.column_int(i);
}

Decoded<std::optional<std::int64_t>> optional_int_column(const Statement& row, int i) {
  if (type_of(row, i) == SQLITE_NULL) return std::optional<std::int64_t>();
  return int_column(row, i);
}

Decoded<std::optional<std::vector<std::uint8_t>>> optional_blob_column(const Statement& row, int i) {
  const int type = type_of(row, i);
  if (type == SQLITE_NULL) return std::optional<std::vector<std::uint8_t>>();
  if (type != SQLITE_BLOB) return std::unexpected(wrong_type(row, i));
  return std::optional<std::vector<std::uint8_t>>(row.column_blob(i));
}

// Columns as kSummaryColumns selects them.
Decoded<VaultEntrySummary> decode_summary(const Statement& row) {
  VaultEntrySummary s;
  s.name = TRY(text_column(row, 0));
  s.label = TRY(optional_text_column(row, 1));
  s.url = TRY(optional_text_column(row, 2));
  s.username = TRY(optional_text_column(row, 3));
  s.hasPassword = TRY(int_column(row, 4)) != 0;
  s.hasTotp = TRY(int_column(row, 5)) != 0;
  s.hasNotes = TRY(int_column(row, 6)) != 0;
  // Tags are required text here: the empty default gives an empty list, but NULL fails the row.
  s.tags = split_vault_tags(TRY(text_column(row, 7)));
  s.createdAt = TRY(int_column(row, 8));
  s.lastUsedAt = TRY(optional_int_column(row, 9));
  return s;
}

// ---- Files ----

// Missing components of the data directory are made owner-only one level at a time; an existing
// directory is used as it is.
std::error_code ensure_data_dir(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::path existing = dir;
  // Climbs to the nearest ancestor that exists. With only /home/u present, /home/u/a/b stops at
  // /home/u, and a/b is what remains to be made. The root is its own parent, so the check inside
  // keeps the climb from going on for ever.
  while (!existing.empty() && !stdfs::exists(existing, ec)) {
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  if (existing == dir) return {};
  return fs::ensure_private_dirs(existing, dir.lexically_relative(existing));
}

// ---- Digests ----

void append_u64_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The closing zero byte marks the end of a field: "ab" then "c" gives different bytes from "a"
// then "bc".
void append_field(std::string& out, const std::optional<std::string>& value) {
  if (value) out += *value;
  out.push_back('\0');
}

}  // namespace

Result<sqlite::Connection> open_vault_db() {
  auto dir = state_dir();
  if (!dir) return fail(io_failed_error("neither HOME nor USERPROFILE set"));
  if (auto ec = ensure_data_dir(*dir)) return fail(io_failed_error("mkdir state dir: " + ec.message()));
  const stdfs::path path = *dir / "vault.sqlite3";
  // The file is made before SQLite opens it, so that SQLite does not create it with its own, wider
  // default mode.
  if (auto made = sqlite::create_owner_only(path); !made)
    return fail(db_failed_error("open " + path.string() + ": " + errno_text(made.error())));
  auto db = sqlite::Connection::open(path);
  if (!db) return fail(db_failed_error("open " + path.string() + ": " + db_text(db.error())));
  // WAL mode is recorded in the database file, but the other two settings last only as long as the
  // connection, so they are set at every opening.
  if (auto r = db->exec_when_free(kPragmas); !r) return fail(db_failed_error("pragmas: " + db_text(r.error())));
  return std::move(*db);
}

Status init_vault_schema(sqlite::Connection& db) {
  // Both statements do nothing when the table and index exist, so this can run on each opening;
  // for the same reason a changed declaration would not reach an existing table.
  if (auto r = db.exec(kSchema); !r) return fail(db_failed_error("init schema: " + db_text(r.error())));
  return {};
}

Status validate_vault_name(std::string_view name) {
  // The limit counts bytes and is tested before the characters: 43 three-byte characters are 129
  // bytes and fail here. Accepted names are plain ASCII, where bytes and characters agree.
  if (name.empty() || name.size() > kMaxNameBytes) return fail(invalid_request_error("name must be 1..=128 chars"));
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '@' || c == '+';
    if (!ok)
      return fail(invalid_request_error("name " + std::string(name) +
                                        " contains characters outside [A-Za-z0-9._-@+]"));
  }
  return {};
}

std::string join_vault_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += tags[i];
  }
  return out;
}

std::vector<std::string> split_vault_tags(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Running up to and including the end visits the piece after a last comma and lets empty text
  // finish after one empty piece. "work, ,mail" gives "work", a blank that is dropped, and "mail";
  // start then becomes 12, past the size of 11.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text::trim(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

nlohmann::ordered_json vault_summary_json(const VaultEntrySummary& s) {
  auto optional = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = s.name;
  j["label"] = optional(s.label);
  j["url"] = optional(s.url);
  j["username"] = optional(s.username);
  j["tags"] = s.tags;
  j["hasPassword"] = s.hasPassword;
  j["hasTotp"] = s.hasTotp;
  j["hasNotes"] = s.hasNotes;
  j["createdAt"] = s.createdAt;
  j["lastUsedAt"] = optional(s.lastUsedAt);
  return j;
}

Result<VaultEntrySummary> load_vault_summary(sqlite::Connection& db, std::string_view name) {
  auto reload_failed = [](std::string text) { return fail(db_failed_error("reload summary: " + std::move(text))); };
  auto stmt = db.prepare(std::string(kSummaryColumns) + " WHERE name = ?1");
  if (!stmt) return reload_failed(db_text(stmt.error()));
  if (auto r = stmt->bind(1, Value{std::string(name)}); !r) return reload_failed(db_text(r.error()));
  auto row = stmt->step();
  if (!row) return reload_failed(db_text(row.error()));
  if (!*row) return reload_failed("Query returned no rows");
  auto summary = decode_summary(*stmt);
  if (!summary) return reload_failed(summary.error().text);
  return std::move(*summary);
}

sqlite::DbResult<std::vector<VaultEntrySummary>> collect_vault_summaries(Statement& rows) {
  std::vector<VaultEntrySummary> out;
  while (TRY(rows.step())) {
    if (auto summary = decode_summary(rows)) out.push_back(std::move(*summary));
  }
  return out;
}

Result<std::vector<VaultEntrySummary>> list_vault_entries(const std::optional<std::string>& tag_filter) {
  sqlite::Connection db = TRY(open_vault_db());
  TRY(init_vault_schema(db));
  const bool filtered = tag_filter && !tag_filter->empty();
  const std::string sql = std::string(kSummaryColumns) + (filtered ? " WHERE tags LIKE ?1" : "") + " ORDER BY name ASC";
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(db_failed_error("prepare list: " + db_text(stmt.error())));
  if (filtered) {
    // The pattern is matched against the joined text, not tag by tag: "ork" becomes "%ork%" and
    // finds "work,home", and so would "k,h". Binding it keeps quotes in the filter from becoming
    // SQL.
    if (auto r = stmt->bind(1, Value{"%" + *tag_filter + "%"}); !r)
      return fail(db_failed_error("query list: " + db_text(r.error())));
  }
  auto rows = collect_vault_summaries(*stmt);
  if (!rows) return fail(db_failed_error("query list: " + db_text(rows.error())));
  return std::move(*rows);
}

std::string vault_secret_material_sha256(const std::optional<std::vector<std::uint8_t>>& password,
                                         const std::optional<std::vector<std::uint8_t>>& totp,
                                         const std::optional<std::vector<std::uint8_t>>& notes) {
  std::string buf(kMaterialLabel);
  buf.push_back('\0');
  for (const auto* column : {&password, &totp, &notes}) {
    if (!*column) {
      // Read as a length these bytes would be 2^64 - 1, which no stored value can have, so a
      // missing column never looks like an empty one, whose length is eight zero bytes.
      buf.append(8, '\xff');
      continue;
    }
    // The length in front fixes where each column ends, so bytes cannot move from one column to
    // the next without changing the digest.
    append_u64_le(buf, (*column)->size());
    buf.append(reinterpret_cast<const char*>((*column)->data()), (*column)->size());
  }
  return sha256_hex(buf);
}

std::string vault_identity_sha256(const VaultEntryIdentity& id) {
  std::string buf(kIdentityLabel);
  buf.push_back('\0');
  // The order of these calls is part of the digest and is not that of the struct: the material
  // digest and the creation time come before the three flags. Reordering them would make every
  // identity captured earlier compare as different.
  append_field(buf, id.name);
  append_field(buf, id.label);
  append_field(buf, id.username);
  append_field(buf, id.url);
  append_field(buf, id.secretMaterialSha256);
  // From here on the parts have a fixed width, eight bytes and three single ones, and need no
  // terminator.
  append_u64_le(buf, static_cast<std::uint64_t>(id.createdAt));
  buf.push_back(id.hasPassword ? '\1' : '\0');
  buf.push_back(id.hasTotp ? '\1' : '\0');
  buf.push_back(id.hasNotes ? '\1' : '\0');
  return sha256_hex(buf);
}

Result<VaultEntryIdentity> vault_entry_identity(std::string_view name) {
  TRY(validate_vault_name(name));
  sqlite::Connection db = TRY(open_vault_db());
  TRY(init_vault_schema(db));
  // One read transaction: the summary and the sealed columns come from the same snapshot.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return fail(not_found(name));
  auto summary = load_vault_summary(db, name);
  if (!summary) return fail(not_found(name));
  auto stmt = db.prepare("SELECT password_cipher, totp_cipher, notes_cipher FROM entries WHERE name = ?1");
  if (!stmt || !stmt->bind(1, Value{std::string(name)})) return fail(not_found(name));
  auto row = stmt->step();
  if (!row || !*row) return fail(not_found(name));
  auto password = optional_blob_column(*stmt, 0);
  auto totp = optional_blob_column(*stmt, 1);
  auto notes = optional_blob_column(*stmt, 2);
  if (!password || !totp || !notes) return fail(not_found(name));

  VaultEntryIdentity id;
  id.name = summary->name;
  id.label = summary->label;
  id.username = summary->username;
  id.url = summary->url;
  id.hasPassword = summary->hasPassword;
  id.hasTotp = summary->hasTotp;
  id.hasNotes = summary->hasNotes;
  id.createdAt = summary->createdAt;
  // Taken over the sealed bytes, so no key is needed. Sealing draws a fresh nonce, so storing even
  // the same password again changes this digest and with it the identity.
  id.secretMaterialSha256 = vault_secret_material_sha256(*password, *totp, *notes);
  id.identitySha256 = vault_identity_sha256(id);
  return id;
}

Result<VaultEntry> vault_get_entry(std::string_view name) {
  TRY(validate_vault_name(name));
  // The key comes before the database: without one the call ends before any file is touched.
  // Taking it also refreshes the key's idle time, even if the entry turns out to be missing.
  const SecretBytes key = TRY(vault_master_key());
  sqlite::Connection db = TRY(open_vault_db());
  TRY(init_vault_schema(db));

  auto query_failed = [](std::string text) { return fail(db_failed_error("query entry: " + std::move(text))); };
  auto stmt = db.prepare(
      "SELECT name, label, url, username, password_cipher, totp_cipher, notes_cipher, tags, created_at, "
      "last_used_at FROM entries WHERE name = ?1");
  if (!stmt) return query_failed(db_text(stmt.error()));
  if (auto r = stmt->bind(1, Value{std::string(name)}); !r) return query_failed(db_text(r.error()));
  auto row = stmt->step();
  if (!row) return query_failed(db_text(row.error()));
  if (!*row) return fail(not_found(name));

  VaultEntry entry;
  std::optional<std::vector<std::uint8_t>> sealed[3];
  std::string tags;
  // A lambda, so that TRY inside it can return a ColumnError while the enclosing function returns
  // another error type; the failure becomes one query error below.
  auto decode = [&]() -> Decoded<void> {
    entry.name = TRY(text_column(*stmt, 0));
    entry.label = TRY(optional_text_column(*stmt, 1));
    entry.url = TRY(optional_text_column(*stmt, 2));
    entry.username = TRY(optional_text_column(*stmt, 3));
    for (int i = 0; i < 3; ++i) sealed[i] = TRY(optional_blob_column(*stmt, 4 + i));
    tags = TRY(text_column(*stmt, 7));
    entry.createdAt = TRY(int_column(*stmt, 8));
    // This is the previous use: the row is read before the stamp, so the returned entry does not
    // show the new time.
    entry.lastUsedAt = TRY(optional_int_column(*stmt, 9));
    return {};
  };
  if (auto decoded = decode(); !decoded) return query_failed(decoded.error().text);
  // Ends the read before the update below, so that no open cursor holds the old snapshot while the
  // same connection writes; what is needed has been copied out.
  stmt = Statement();

  // A failure in any of the three returns at once, so the last use is stamped and the read audited
  // only when all the secrets present have opened.
  entry.password = TRY(open_vault_envelope(sealed[0], key));
  entry.totpSecret = TRY(open_vault_envelope(sealed[1], key));
  entry.notes = TRY(open_vault_envelope(sealed[2], key));
  entry.tags = split_vault_tags(tags);

  // The stamp is bookkeeping: the retrieval already happened, so its failure is not reported.
  (void)db.execute("UPDATE entries SET last_used_at = ?1 WHERE name = ?2",
                   {Value{static_cast<std::int64_t>(now_secs())}, Value{std::string(name)}});
  db = sqlite::Connection();

  // The event tells whether a password and a TOTP secret exist, not what they contain.
  vault_audit("vault.password.read", name,
              {{"has_password", sealed[0].has_value()}, {"has_totp", sealed[1].has_value()}});
  return entry;
}

void vault_audit(std::string_view kind, std::string_view subject, nlohmann::json details) {
  AuditEvent event;
  event.kind = std::string(kind);
  event.severity = "info";
  // Locking, for example, gives "vault.locked: vault".
  event.summary = std::string(kind) + ": " + std::string(subject);
  event.surface = "vault";
  event.details = std::move(details);
  (void)audit_log_append(std::move(event));
}

}  // namespace orrivel::vault
