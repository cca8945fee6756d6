// The instruction registry: the governed instructions a turn's context is assembled from. Twenty
// are compiled in; the rest come from `SKILL.md` files in the two skills directories of the data
// directory, as user skills or as user forks of a record whose name they share. Every open writes
// the list into `instructions.sqlite3` (one row and one full-text row per instruction, rows never
// deleted) and hands back the list with the open connection, for retrieval to query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "bridge/sqlite.h"
#include "bridge/tools/catalog.h"

namespace orrivel::instruction_registry {

inline constexpr std::string_view kInstructionsDbFileName = "instructions.sqlite3";
// The skills directories under the data directory, in the order an open reads them.
inline constexpr std::string_view kWorkspaceSkillsDir = "agent-runtime/workspace/skills";
inline constexpr std::string_view kSkillsDir = "skills";
inline constexpr std::string_view kSkillFileName = "SKILL.md";
inline constexpr std::string_view kBaseManifestFileName = ".lumivane-base.json";
// A `SKILL.md` larger than this is skipped like an unreadable one: far above any text the
// instruction budget of a turn could carry, and small enough that no file stalls a turn.
inline constexpr std::uint64_t kMaxSkillFileBytes = 1 << 20;
inline constexpr std::uint64_t kMaxBaseManifestBytes = 64 << 10;

// Error kinds of the registry (the two variants of its error, each shown with its prefix):
//   "io_failed"  io "instruction index I/O failed: " + message ("HOME and USERPROFILE are unset or
//                blank", or the system's text when the data directory cannot be made)
//   "db_failed"  database "instruction index database failed: " + SQLite's text
inline constexpr std::string_view kIoPrefix = "instruction index I/O failed: ";
inline constexpr std::string_view kDatabasePrefix = "instruction index database failed: ";
ErrorRecord instruction_index_io_error(std::string_view message);
ErrorRecord instruction_index_database_error(std::string_view sqlite_text);

enum class InstructionNamespace : std::uint8_t { Policy = 0, Capability = 1, Behavior = 2 };
enum class InstructionScope : std::uint8_t { Global = 0, Workspace = 1, User = 2 };
enum class InstructionTrust : std::uint8_t {
  ExternalContent = 0,
  Memory = 1,
  SessionInstruction = 2,
  User = 3,
  TenantPolicy = 4,
  BuiltIn = 5,
  PlatformPolicy = 6,
  Kernel = 7,
};

// "policy", "capability", "behavior": the `namespace` column.
std::string_view namespace_name(InstructionNamespace value);
// "global", "workspace", "user": the `scope` column.
std::string_view scope_name(InstructionScope value);
// "ExternalContent" ... "Kernel": how a trust level is shown (the column holds its number).
std::string_view trust_name(InstructionTrust value);

struct InstructionProvenance {
  std::optional<std::string> source;
  std::optional<std::string> sourcePath;
  std::optional<std::string> forkedFrom;
  std::optional<std::string> sourceVersion;
  std::optional<std::string> parentVersion;
  std::optional<std::string> parentHash;
  std::optional<std::string> signer;
};

// The `provenance_json` column: compact, keys in declaration order, an absent value as null.
std::string provenance_json(const InstructionProvenance& provenance);

struct InstructionRecord {
  std::string instruction_id;
  std::string name;
  std::string content;
  std::string content_hash;  // lower-case hexadecimal SHA-256 of content
  std::string version;       // "1.0.0", "user-skill.v1" or "user-fork.v1"; not stored
  std::vector<std::string> aliases;          // stored joined with single spaces
  std::vector<std::string> trigger_phrases;  // matched like aliases; not stored
  std::vector<std::string> requires_;        // ids a selected record needs; not stored
  std::vector<std::string> denies;
  std::vector<std::string> overrides;
  tools::GovernanceClass governance_class = tools::GovernanceClass::read;
  std::vector<std::string> tools;
  InstructionProvenance provenance;
  std::uint16_t priority = 0;
  bool mandatory = false;
  InstructionNamespace namespace_ = InstructionNamespace::Behavior;
  InstructionScope scope = InstructionScope::Global;
  InstructionTrust trust = InstructionTrust::ExternalContent;
};

// The result of an open: the list sorted by instruction_id in byte order, and the read-write
// connection to `instructions.sqlite3`, closed with the registry. `rows_written` counts the upserts
// of this open that wrote (0 on a steady-state open). The SQLite layer keeps no statement cache, so
// the registry keeps retrieval's two statements, prepared on first use and finalized before the
// connection closes (they are declared after it); a registry therefore serves one retrieval at a
// time.
struct InstructionRegistry {
  std::vector<InstructionRecord> records;
  sqlite::Connection connection;
  std::size_t rows_written = 0;
  sqlite::Statement lexical_query;
  sqlite::Statement semantic_query;
};

// Resolves the data directory (creating it 0700, as every store does), opens or creates
// `instructions.sqlite3` owner-only (busy time-out 5000 ms), applies the schema, builds the
// built-in records, discovers the skills of both directories and upserts every record in list
// order. Errors: io "HOME and USERPROFILE are unset or blank" or the system's text for the data
// directory; database for the open, the schema or the first failed upsert (earlier upserts stay
// written). Nothing in discovery is an error. Runs on the caller's thread with its own connection.
Result<InstructionRegistry> open_instruction_registry();

// The twenty compiled-in records, in their fixed order (the two mandatory policies first).
std::vector<InstructionRecord> builtin_instruction_records();

// Writes the record's row and full-text row unless they are current: false without writing when a
// row with the same content hash exists and no model is given, or the stored model equals the
// given one. Otherwise one deferred transaction inserts or updates the row (keeping its row_id,
// the embedding columns set from the arguments, NULL when absent) and rewrites its full-text row
// under that row_id; true. A failure rolls the transaction back and is a database error. The
// vector is stored as a JSON array of shortest 32-bit float forms, a non-finite element as null.
Result<bool> upsert_instruction_record(sqlite::Connection& db, const InstructionRecord& record,
                                       std::optional<std::string_view> embedding_model = std::nullopt,
                                       std::optional<std::span<const float>> embedding = std::nullopt);

// Full Unicode lower-casing, then every character that is neither alphabetic nor numeric becomes
// a space, then the words are joined by single spaces: " Résumé—CV!! " is "résumé cv". The one
// normalisation for names, aliases and trigger phrases.
std::string normalize_match_text(std::string_view text);

struct AliasMatch {
  std::string instruction_id;
  std::string phrase;  // as written in the record
  bool exact = false;
};

// Every alias and trigger phrase whose normalised form equals the normalised prompt (exact) or
// occurs anywhere inside it (a plain substring: "cv" matches inside "recv"); sorted stably, exact
// first, then the longer phrase in bytes, then instruction_id; only the first match of each id.
std::vector<AliasMatch> match_instruction_aliases(std::span<const InstructionRecord> records, std::string_view prompt);

struct BaseManifest {
  std::optional<std::string> contentHash;
  std::optional<std::string> version;
};

// `.lumivane-base.json` of a skill directory, read bounded, without waiting on a non-regular file
// and without following a link: absent when unreadable, not UTF-8, too large or not JSON; a
// non-object gives a manifest with both fields absent; a field is taken only when it is a string.
std::optional<BaseManifest> read_base_manifest(const std::filesystem::path& skill_dir);

// The compiled-in `SKILL.md` of the built-in skills "instruction-adherence" and "reve-image" (the
// same text the skill installer writes); none for any other name, compared exactly.
std::optional<std::string_view> builtin_skill_text(std::string_view name);

struct BuiltinSkill {
  std::string_view name;
  std::string_view text;
};
// Both built-in skills, for the installer.
std::span<const BuiltinSkill> builtin_skills();

// True when `hash` is the SHA-256 of the built-in skill text of `name`, or of that text with its
// trailing white space removed and "\n```\n" added; false for a name without a built-in text.
bool is_builtin_skill_hash(std::string_view name, std::string_view hash);

}  // namespace orrivel::instruction_registry
