// Opening the registry: the database, skill discovery in the two skills directories, and the
// upsert that keeps a steady-state open read-only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/core.h>

#include "bridge/fsutil.h"
#include "bridge/instruction_registry/internal.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::instruction_registry {
namespace {

namespace fsys = std::filesystem;

// Run at every open, so each table and index is created only if absent. UNIQUE on instruction_id
// is what the ON CONFLICT clause in write_row relies on. The full-text table holds its own copy of
// the texts and has no trigger behind it: write_row keeps it in step by using row_id as its rowid.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE IF NOT EXISTS instruction_records ("
    "row_id INTEGER PRIMARY KEY, instruction_id TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
    "namespace TEXT NOT NULL, trust INTEGER NOT NULL, scope TEXT NOT NULL, content TEXT NOT NULL, "
    "content_hash TEXT NOT NULL, aliases TEXT NOT NULL, embedding_model TEXT, embedding_json TEXT, "
    "provenance_json TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_instruction_scope_trust ON instruction_records(scope, trust);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS instruction_fts USING fts5("
    "instruction_id UNINDEXED, name, aliases, content, tokenize='porter unicode61 remove_diacritics 1');";

// Closes a Markdown code block. A skill file that differs from its built-in text only by trimmed
// trailing whitespace plus this ending still counts as the built-in.
constexpr std::string_view kFenceSuffix = "\n```\n";

ErrorRecord db_error(const sqlite::DbError& e) { return instruction_index_database_error(e.text); }

// ---- Reading skills ----

struct DiscoveredSkill {
  std::string name;       // the skill directory's name
  std::string path_text;  // the canonical path of its SKILL.md
  std::string content;
  std::optional<BaseManifest> manifest;
};

// With a null buffer realpath allocates the result with malloc, hence the free deleter. It
// resolves every link and fails when the path does not exist, which gives none.
std::optional<std::string> canonical_text(const fsys::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Component-wise: /a/skills-old is not inside /a/skills.
bool inside(const fsys::path& child, const fsys::path& parent) {
  // The four-iterator form stops at the end of the shorter path, so a child with fewer components
  // is handled too. The child is inside when all components of the parent were matched; a path
  // also counts as inside itself.
  auto [end, _] = std::mismatch(parent.begin(), parent.end(), child.begin(), child.end());
  return end == parent.end();
}

// A skill directory's SKILL.md, when it is usable: a regular file (a link is never followed, also
// not when the file is swapped for one after the look), inside the skills directory, of bounded
// size, UTF-8 and not empty.
std::optional<DiscoveredSkill> read_skill(const fsys::path& skill_dir, std::string_view entry_name,
                                          const fsys::path& canonical_dir) {
  const fsys::path file = skill_dir / kSkillFileName;
  struct stat st {};
  // lstat reports on a link itself, so a SKILL.md that is a symbolic link fails the regular-file
  // test even when its target is a regular file.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto canonical = canonical_text(file);
  // The lstat above looks only at the last component. Comparing canonical paths also catches a
  // directory further up that leads out of the skills directory.
  if (!canonical || !inside(fsys::path(*canonical), canonical_dir)) return std::nullopt;
  auto content = fs::read_file_bounded(file, kMaxSkillFileBytes, fs::FinalLink::refuse);
  if (!content || content->empty() || !text::is_valid_utf8(*content)) return std::nullopt;
  // File names on POSIX are plain bytes, so the name and the path are made valid UTF-8 before they
  // enter ids and the database. The file itself was opened with the original bytes.
  return DiscoveredSkill{text::lossy_utf8(entry_name), text::lossy_utf8(*canonical), std::move(*content),
                         read_base_manifest(skill_dir)};
}

// The usable skills of one directory in listing order. A directory that cannot be looked at or
// listed gives none; an error while listing it abandons what it gave so far.
std::vector<DiscoveredSkill> discover_skills(const fsys::path& dir) {
  struct stat st {};
  // Unlike the checks on entries, this one follows links: the skills directory may itself be a
  // link, and containment is then judged against its resolved target.
  if (::stat(dir.c_str(), &st) != 0) return {};
  auto canonical = canonical_text(dir);
  if (!canonical) return {};
  const fsys::path canonical_dir(*canonical);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) return {};
  std::vector<DiscoveredSkill> found;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, since reading a skill in the previous round may have left
    // a value in it.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return {};
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report entry types. The lookup does not follow links, so a link to
    // a directory is skipped here just as it is when d_type says DT_LNK.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat est {};
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) return {};
      is_dir = S_ISDIR(est.st_mode);
    }
    if (!is_dir) continue;
    if (auto skill = read_skill(dir / name, name, canonical_dir)) found.push_back(std::move(*skill));
  }
  return found;
}

// ---- Classifying ----

std::string path_tag(std::string_view path_text) { return sha256_hex(path_text).substr(0, 12); }

// Trims the end only: the result runs from the original start to where the fully trimmed view
// ends. For "  ab " that view starts at offset 2 with length 2, so the first 4 bytes, "  ab", are
// kept. Blank input returns early, so the offset is computed only from a non-empty view.
std::string_view trim_end(std::string_view s) {
  const std::string_view trimmed = text::trim(s);
  if (trimmed.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
}

// Trailing whitespace goes first, so "x\n\n" and "x" both become "x\n```\n".
std::string fence_closed(std::string_view text) { return std::string(trim_end(text)) + std::string(kFenceSuffix); }

// Builds the record of a skill whose normalised name matches no record in the list. The path tag
// in the id keeps skills of the same name in different directories apart. Such a record gets no
// aliases or trigger phrases here, and it ranks at trust User whatever its text says.
InstructionRecord user_skill(DiscoveredSkill&& skill) {
  InstructionRecord r;
  r.instruction_id = "user-skill." + normalize_match_text(skill.name) + "." + path_tag(skill.path_text);
  r.name = std::move(skill.name);
  // The hash is taken before the content is moved out on the next line; swapping the two would
  // hash a moved-from string.
  r.content_hash = tool_content_sha256(skill.content);
  r.content = std::move(skill.content);
  r.version = "user-skill.v1";
  r.governance_class = tools::GovernanceClass::read;
  r.provenance.source = "workspace_user_skill";
  r.provenance.sourcePath = skill.path_text;
  r.provenance.sourceVersion = "user-skill.v1";
  r.priority = 0;
  r.namespace_ = InstructionNamespace::Behavior;
  r.scope = InstructionScope::Workspace;
  r.trust = InstructionTrust::User;
  return r;
}

// None when the skill is the unchanged built-in skill of the matched record.
std::optional<InstructionRecord> user_fork(DiscoveredSkill&& skill, const InstructionRecord& parent) {
  // Looked up by the parent's name, not the directory's: the two matched only after normalisation
  // and may differ in case or punctuation.
  const std::optional<std::string_view> builtin = builtin_skill_text(parent.name);
  const std::string disk_hash = tool_content_sha256(skill.content);
  std::optional<std::string> verified;
  // The manifest's hash counts only when it equals a hash of the text built in now. A manifest
  // naming any other hash is treated like a missing one, and its version is ignored below as well.
  if (skill.manifest && skill.manifest->contentHash && is_builtin_skill_hash(parent.name, *skill.manifest->contentHash))
    verified = skill.manifest->contentHash;
  if (builtin && (skill.content == *builtin || skill.content == fence_closed(*builtin))) return std::nullopt;
  if (verified && *verified == disk_hash) return std::nullopt;

  InstructionRecord r;
  // Built from the parent's name, so the id shows what was forked, while the record's own name
  // stays that of the directory.
  r.instruction_id = "user-fork." + parent.name + "." + path_tag(skill.path_text);
  r.name = std::move(skill.name);
  r.content = std::move(skill.content);
  r.content_hash = disk_hash;
  r.version = "user-fork.v1";
  // The fork answers to the same phrases and carries the same relations, priority and namespace as
  // its parent. Trust, scope and governance class are set afresh, so a fork of a built-in record
  // does not inherit the parent's trust.
  r.aliases = parent.aliases;
  r.trigger_phrases = parent.trigger_phrases;
  r.requires_ = parent.requires_;
  r.denies = parent.denies;
  r.overrides = parent.overrides;
  r.governance_class = tools::GovernanceClass::read;
  r.priority = parent.priority;
  r.namespace_ = parent.namespace_;
  r.scope = InstructionScope::Workspace;
  r.trust = InstructionTrust::User;
  r.provenance.source = "workspace_user_fork";
  r.provenance.sourcePath = skill.path_text;
  r.provenance.forkedFrom = parent.instruction_id;
  r.provenance.sourceVersion = "user-fork.v1";
  // The manifest's version is used only along with a verified hash; if the manifest has none, or
  // nothing was verified, the parent's current version stands in.
  if (!verified)
    r.provenance.parentVersion = parent.version;
  else
    r.provenance.parentVersion = skill.manifest->version ? *skill.manifest->version : parent.version;
  // Falls back in order: the verified manifest hash, the hash of the built-in text, and the parent
  // record's own hash when its name has no built-in skill text, as when the parent is a user skill
  // from the directory merged earlier.
  if (verified)
    r.provenance.parentHash = *verified;
  else if (builtin)
    r.provenance.parentHash = tool_content_sha256(*builtin);
  else
    r.provenance.parentHash = parent.content_hash;
  return r;
}

// ---- Storing ----

std::string joined_aliases(const std::vector<std::string>& aliases) {
  std::string out;
  for (const auto& alias : aliases) {
    if (!out.empty()) out += ' ';
    out += alias;
  }
  return out;
}

// Writes a JSON array with commas only between elements. An empty span gives "[]", which stays
// distinct from the SQL NULL that write_row stores when there is no embedding.
std::string embedding_json(std::span<const float> vector) {
  std::string out = "[";
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i) out += ',';
    out += json::shortest_f32_text(vector[i]);
  }
  out += ']';
  return out;
}

// Absent becomes SQL NULL; a present but empty string is stored as an empty string.
sqlite::Value text_or_null(const std::optional<std::string_view>& value) {
  if (!value) return std::monostate{};
  return std::string(*value);
}

// Whether the stored row already holds this content (and this model, when one is given).
sqlite::DbResult<bool> row_is_current(sqlite::Connection& db, const InstructionRecord& record,
                                      std::optional<std::string_view> model) {
  auto stmt = db.prepare("SELECT content_hash, embedding_model FROM instruction_records WHERE instruction_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, record.instruction_id); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // A missing row and a differing hash both mean that a write is due. The hash covers the content
  // alone, so a change to the other columns does not by itself trigger one.
  if (!*row || stmt->column_text(0) != record.content_hash) return false;
  // Without a model the stored embedding is not looked at, so an ordinary open leaves a row that
  // has one untouched.
  if (!model) return true;
  // A row stored without an embedding has a NULL model and is therefore outdated for every
  // requested model.
  return !stmt->is_null(1) && stmt->column_text(1) == *model;
}

// Reads the id back by key because the upsert may have updated an existing row, and SQLite's
// last-insert id does not report that row.
sqlite::DbResult<int64_t> written_row_id(sqlite::Connection& db, const std::string& instruction_id) {
  auto stmt = db.prepare("SELECT row_id FROM instruction_records WHERE instruction_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, instruction_id); !bound) return std::unexpected(bound.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(sqlite::DbError{SQLITE_ERROR, "the written row is missing"});
  return stmt->column_int(0);
}

// Writes the record and its full-text copy in one transaction, so neither is committed without the
// other; an early return on an error never reaches the commit. The embedding columns are replaced
// too: new content written without a vector clears the old one, which described the previous text.
sqlite::DbStatus write_row(sqlite::Connection& db, const InstructionRecord& record,
                           std::optional<std::string_view> model, std::optional<std::span<const float>> vector) {
  const std::string aliases = joined_aliases(record.aliases);
  auto tx = sqlite::Transaction::begin(db, sqlite::TxMode::deferred);
  if (!tx) return std::unexpected(tx.error());
  // The order must follow ?1 to ?11 in the statement below. Trust goes in as its number, which SQL
  // can compare, while namespace and scope go in as names.
  const sqlite::Value values[] = {
      record.instruction_id,
      record.name,
      std::string(namespace_name(record.namespace_)),
      static_cast<int64_t>(record.trust),
      std::string(scope_name(record.scope)),
      record.content,
      record.content_hash,
      aliases,
      text_or_null(model),
      vector ? sqlite::Value(embedding_json(*vector)) : sqlite::Value(std::monostate{}),
      provenance_json(record.provenance),
  };
  // DO UPDATE keeps the existing row_id. INSERT OR REPLACE would delete the row and assign a new
  // id, leaving the old full-text entry under a rowid that nothing points to.
  if (auto done = db.execute(
          "INSERT INTO instruction_records (instruction_id, name, namespace, trust, scope, content, content_hash, "
          "aliases, embedding_model, embedding_json, provenance_json) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
          "ON CONFLICT(instruction_id) DO UPDATE SET name = excluded.name, namespace = excluded.namespace, "
          "trust = excluded.trust, scope = excluded.scope, content = excluded.content, "
          "content_hash = excluded.content_hash, aliases = excluded.aliases, "
          "embedding_model = excluded.embedding_model, embedding_json = excluded.embedding_json, "
          "provenance_json = excluded.provenance_json",
          values);
      !done)
    return done;
  auto row_id = written_row_id(db, record.instruction_id);
  if (!row_id) return std::unexpected(row_id.error());
  // FTS5 tables do not support upsert, so the old entry is deleted and a new one inserted. For a
  // record just added the delete matches nothing.
  if (auto done = db.execute("DELETE FROM instruction_fts WHERE rowid = ?1", {*row_id}); !done) return done;
  if (auto done = db.execute(
          "INSERT INTO instruction_fts (rowid, instruction_id, name, aliases, content) VALUES (?1, ?2, ?3, ?4, ?5)",
          {*row_id, record.instruction_id, record.name, aliases, record.content});
      !done)
    return done;
  return tx->commit();
}

Result<sqlite::Connection> open_database(const fsys::path& path) {
  // Skill texts are the person's own: the file and its log are owner-only from the first open.
  if (auto made = sqlite::create_owner_only(path); !made)
    return fail(instruction_index_database_error(fmt::format("open {}: {}", path.string(), errno_text(made.error()))));
  sqlite::OpenOptions options;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
  // the same time. Other connections to the same file are still handled by file locks, waited for
  // up to the timeout below.
  options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  options.busy_timeout_ms = 5000;
  auto db = sqlite::Connection::open(path, options);
  if (!db) return fail(db_error(db.error()));
  if (auto applied = db->exec_when_free(kSchema); !applied) return fail(db_error(applied.error()));
  return std::move(*db);
}

}  // namespace

ErrorRecord instruction_index_io_error(std::string_view message) {
  return io_failed_error(std::string(kIoPrefix) + std::string(message));
}

ErrorRecord instruction_index_database_error(std::string_view sqlite_text) {
  return db_failed_error(std::string(kDatabasePrefix) + std::string(sqlite_text));
}

std::string_view namespace_name(InstructionNamespace value) {
  switch (value) {
    case InstructionNamespace::Policy: return "policy";
    case InstructionNamespace::Capability: return "capability";
    case InstructionNamespace::Behavior: return "behavior";
  }
  // Reached only by a value outside the enumeration, for instance one made by a cast.
  return "behavior";
}

std::string_view scope_name(InstructionScope value) {
  switch (value) {
    case InstructionScope::Global: return "global";
    case InstructionScope::Workspace: return "workspace";
    case InstructionScope::User: return "user";
  }
  return "global";
}

// The table is indexed by the enumerator's number, so its order must follow the enumeration. A
// number outside the table yields the first name, "ExternalContent".
std::string_view trust_name(InstructionTrust value) {
  static constexpr std::string_view kNames[] = {"ExternalContent", "Memory",       "SessionInstruction", "User",
                                                "TenantPolicy",    "BuiltIn",      "PlatformPolicy",     "Kernel"};
  const auto index = static_cast<std::size_t>(value);
  return index < std::size(kNames) ? kNames[index] : kNames[0];
}

std::string provenance_json(const InstructionProvenance& p) {
  // An absent field becomes JSON null instead of being left out, so all the keys are present in
  // each stored text.
  auto field = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  // The ordered type writes keys in the order of assignment, so equal provenance always gives the
  // same text.
  nlohmann::ordered_json j;
  j["source"] = field(p.source);
  j["sourcePath"] = field(p.sourcePath);
  j["forkedFrom"] = field(p.forkedFrom);
  j["sourceVersion"] = field(p.sourceVersion);
  j["parentVersion"] = field(p.parentVersion);
  j["parentHash"] = field(p.parentHash);
  j["signer"] = field(p.signer);
  return json::dump_compact(j);
}

// None means the manifest was missing, too large, a link, not UTF-8 or not JSON. Valid JSON that
// is not an object gives a manifest with both fields unset; user_fork ends up without a verified
// hash either way.
std::optional<BaseManifest> read_base_manifest(const fsys::path& skill_dir) {
  auto bytes = fs::read_file_bounded(skill_dir / kBaseManifestFileName, kMaxBaseManifestBytes, fs::FinalLink::refuse);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  auto parsed = json::parse_strict(*bytes, options);
  if (!parsed) return std::nullopt;
  BaseManifest manifest;
  if (!parsed->is_object()) return manifest;
  // A field of the wrong type is left unset and does not spoil the other one.
  if (auto* hash = json::find_field(*parsed, "contentHash"); hash && hash->is_string())
    manifest.contentHash = hash->get<std::string>();
  if (auto* version = json::find_field(*parsed, "version"); version && version->is_string())
    manifest.version = version->get<std::string>();
  return manifest;
}

// Accepts the hash of the built-in text as it stands or with its code fence closed, the same two
// forms user_fork compares byte for byte. A name without built-in text has no valid hash.
bool is_builtin_skill_hash(std::string_view name, std::string_view hash) {
  const auto text = builtin_skill_text(name);
  if (!text) return false;
  return hash == tool_content_sha256(*text) || hash == tool_content_sha256(fence_closed(*text));
}

namespace internal {

void sort_by_id(std::vector<InstructionRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const InstructionRecord& a, const InstructionRecord& b) { return a.instruction_id < b.instruction_id; });
}

void discover_and_merge(const fsys::path& skills_dir, std::vector<InstructionRecord>& list) {
  // Entry i belongs to list[i], and the match below is turned back into an index that way. New
  // records are therefore collected in a separate vector, and the list must not change until the
  // loop ends.
  std::vector<std::string> names;  // the normalised name of each record of the list, as it stands
  names.reserve(list.size());
  for (const auto& record : list) names.push_back(normalize_match_text(record.name));
  std::vector<InstructionRecord> added;
  for (DiscoveredSkill& skill : discover_skills(skills_dir)) {
    const std::string normalized = normalize_match_text(skill.name);
    // The first record with the name becomes the parent. Names found in this pass are not added,
    // so two skills of one directory that normalise alike are both compared with the earlier list
    // and neither becomes a fork of the other.
    const auto match = std::find(names.begin(), names.end(), normalized);
    if (match == names.end()) {
      added.push_back(user_skill(std::move(skill)));
    } else if (auto fork = user_fork(std::move(skill), list[static_cast<std::size_t>(match - names.begin())])) {
      added.push_back(std::move(*fork));
    }
  }
  sort_by_id(added);
  for (InstructionRecord& record : added) {
    // The record already in the list wins, including one appended earlier in this loop, so ids
    // stay unique as the UNIQUE column expects.
    const bool known = std::any_of(list.begin(), list.end(),
                                   [&](const InstructionRecord& r) { return r.instruction_id == record.instruction_id; });
    if (!known) list.push_back(std::move(record));
  }
  sort_by_id(list);
}

}  // namespace internal

// Returns true when the row was written and false when it was already current. The check only
// reads, so an unchanged record opens no write transaction.
Result<bool> upsert_instruction_record(sqlite::Connection& db, const InstructionRecord& record,
                                       std::optional<std::string_view> embedding_model,
                                       std::optional<std::span<const float>> embedding) {
  auto current = row_is_current(db, record, embedding_model);
  if (!current) return fail(db_error(current.error()));
  if (*current) return false;
  if (auto written = write_row(db, record, embedding_model, embedding); !written) return fail(db_error(written.error()));
  return true;
}

Result<InstructionRegistry> open_instruction_registry() {
  const auto data = state_dir();
  if (!data) return fail(instruction_index_io_error("HOME and USERPROFILE are unset or blank"));
  // Missing parents are created first, and only the state directory itself is then made private.
  // Both steps must come before the database, which lives inside it.
  if (auto ec = make_dir_all(data->parent_path())) return fail(instruction_index_io_error(ec.message()));
  if (auto ec = fs::ensure_private_dir(*data)) return fail(instruction_index_io_error(ec.message()));
  InstructionRegistry registry;
  registry.connection = TRY(open_database(*data / kInstructionsDbFileName));
  registry.records = builtin_instruction_records();
  // The order matters: records from the first directory are in the list when the second is read.
  // If "Foo Bar" is new in the first, it becomes a user skill, and "foo-bar" in the second then
  // matches it and becomes a fork of it.
  for (std::string_view dir : {kWorkspaceSkillsDir, kSkillsDir}) internal::discover_and_merge(*data / dir, registry.records);
  // Each record is committed on its own, so a failure returns the error but leaves the rows before
  // it written. When nothing has changed, rows_written is not incremented.
  for (const InstructionRecord& record : registry.records)
    if (TRY(upsert_instruction_record(registry.connection, record))) ++registry.rows_written;
  return registry;
}

}  // namespace orrivel::instruction_registry
