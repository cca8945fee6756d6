// The password vault: entries in `vault.sqlite3` in the data directory whose secrets (password,
// TOTP secret, notes) are sealed with AES-256-GCM under a 32-byte master key held only in memory,
// the entry identity that proves an entry unchanged between an owner's review and its use, the
// four agent tool executors and the `vault_list` app command.
//
// Names, labels, URLs, user names, tags and times are stored in the clear so that entries can be
// listed without the key. Nothing in this build puts a key into the master-key cache, so every
// operation that needs it fails with `keychain_failed`; listing, identities and locking work.
//
// Every operation that touches the database opens its own connection and closes it before it
// returns. Errors (kind, message):
//   io_failed        "neither HOME nor USERPROFILE set"; "mkdir state dir: <error>"
//   db_failed        "open <path>: <error>"; "pragmas: <error>"; "init schema: <error>";
//                    "reload summary: <error>"; "prepare list: <error>"; "query list: <error>";
//                    "query entry: <error>"; "insert entry: <error>"
//   invalid_request  "name must be 1..=128 chars";
//                    "name <name> contains characters outside [A-Za-z0-9._-@+]";
//                    "a vault entry needs a password, TOTP secret, or notes to store"
//   invalid_args     the argument reader's text ("missing field `name`", "invalid type: ...")
//   not_found        "no vault entry named <name>"
//   keychain_failed  "vault master key not yet supported on this platform"
//   crypto_failed    "encrypt: <error>"; "envelope too short: <n> bytes; need at least 12";
//                    "decrypt (key mismatch? tampered?): <error>";
//                    "decrypted bytes are not UTF-8: <error>"
//   vault_entry_exists   "a vault entry named <name> already exists; choose a distinct name —
//                        replacing a stored credential is not an agent action"
//   vault_entry_drifted  "vault entry <name> changed after review; ask again for consent"
//   host_integrity_failed, approval_pending, input_halted: passed on from the host pin and the
//                        effect gate unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/codec.h"
#include "bridge/error.h"
#include "bridge/local_tool_host.h"
#include "bridge/sqlite.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::vault {

inline constexpr std::size_t kMaxNameBytes = 128;
// The master key is dropped when it has not been used for this long (monotonic clock).
inline constexpr std::int64_t kKeyIdleSecs = 300;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// An entry without its secrets, as lists and results show it. Times are Unix seconds.
struct VaultEntrySummary {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::vector<std::string> tags;
  bool hasPassword = false;
  bool hasTotp = false;
  bool hasNotes = false;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> lastUsedAt;
  bool operator==(const VaultEntrySummary&) const = default;
};

// An entry with its secrets opened; exists only inside one retrieval. The secrets are wiped when
// the value is released (SecretBytes), and never written, logged or returned.
struct VaultEntry {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<SecretBytes> password;
  std::optional<SecretBytes> totpSecret;
  std::optional<SecretBytes> notes;
  std::vector<std::string> tags;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> lastUsedAt;
};

// What an owner's review of `vault.get` captures and the retrieval compares again. The first nine
// fields are what the review records among its host facts; identitySha256 is a function of them
// (vault_identity_sha256), so a captured identity can be rebuilt from those nine. Tags and the
// last use are not part of it: stamping an entry's use does not change its identity.
struct VaultEntryIdentity {
  std::string name{};
  std::optional<std::string> label{};
  std::optional<std::string> username{};
  std::optional<std::string> url{};
  bool hasPassword = false;
  bool hasTotp = false;
  bool hasNotes = false;
  std::int64_t createdAt = 0;
  std::string secretMaterialSha256{};  // 64 lower-case hexadecimal digits
  std::string identitySha256{};        // 64 lower-case hexadecimal digits
  bool operator==(const VaultEntryIdentity&) const = default;
};

// ---- Database ----

// The data directory (missing components created 0700, one level at a time) and `vault.sqlite3`
// in it, created 0600 when missing (its write-ahead files take the same mode), opened read-write
// without following a link, with a 5,000 ms busy time-out and WAL, synchronous NORMAL and an
// in-memory temporary store.
Result<sqlite::Connection> open_vault_db();
// The entries table and its tags index, when missing.
Status init_vault_schema(sqlite::Connection& db);

// ---- Records ----

Status validate_vault_name(std::string_view name);

// Given tags joined with "," (nothing added); read back by splitting at ",", trimming Unicode
// white space from each piece and dropping empty pieces.
std::string join_vault_tags(const std::vector<std::string>& tags);
std::vector<std::string> split_vault_tags(std::string_view text);

// The ten keys in declared order, nulls included.
nlohmann::ordered_json vault_summary_json(const VaultEntrySummary& summary);

// The summary of one entry; any failure, no such row included, is db_failed "reload summary: ".
Result<VaultEntrySummary> load_vault_summary(sqlite::Connection& db, std::string_view name);

// Every entry (no filter, or an empty one) or those whose joined tags contain the filter, compared
// case-insensitively for ASCII letters; the filter is used as given, so "%" and "_" in it are
// wildcards. Ordered by name in byte order. Needs no key.
Result<std::vector<VaultEntrySummary>> list_vault_entries(const std::optional<std::string>& tag_filter);

// Decodes the rows of a summary query in row order; a row that cannot be decoded is skipped. A
// failure of the engine while stepping is returned, so a list is never silently cut short.
sqlite::DbResult<std::vector<VaultEntrySummary>> collect_vault_summaries(sqlite::Statement& rows);

// ---- Identity ----

// The entry's identity as it is now. Failures: the name's, the database opening's, and not_found
// for any failure while reading the entry (a missing entry among them).
Result<VaultEntryIdentity> vault_entry_identity(std::string_view name);

// SHA-256 over a fixed label and the three sealed columns (a missing one is eight 0xFF bytes,
// a present one its length as u64 little-endian and its bytes), lower-case hexadecimal.
std::string vault_secret_material_sha256(const std::optional<std::vector<std::uint8_t>>& password,
                                         const std::optional<std::vector<std::uint8_t>>& totp,
                                         const std::optional<std::vector<std::uint8_t>>& notes);
// SHA-256 over a fixed label, the first nine fields of the identity (its identitySha256 is not
// read), lower-case hexadecimal.
std::string vault_identity_sha256(const VaultEntryIdentity& identity);

// ---- Key and envelopes ----

// A copy of the cached master key, refreshing its last use; the copy is wiped when released. An
// empty cache, or a key idle for kKeyIdleSecs or more (which is wiped then), is keychain_failed.
Result<SecretBytes> vault_master_key();
// Whether the cache holds a key, whatever its idle time.
bool vault_key_cached();
// Wipes and drops the cached key; audits `vault.locked` only when there was one. Never fails.
void lock_vault();

// nonce (12, fresh from the system's random source) ‖ ciphertext ‖ tag (16); no associated data.
// None seals to none.
Result<std::optional<std::vector<std::uint8_t>>> seal_vault_envelope(const std::optional<SecretBytes>& text,
                                                                     const SecretBytes& key);
// Opens into wiping storage; the plaintext must be UTF-8. None opens to none.
Result<std::optional<SecretBytes>> open_vault_envelope(const std::optional<std::vector<std::uint8_t>>& envelope,
                                                       const SecretBytes& key);

// ---- Retrieval and audit ----

// Opens all three secrets with the master key, stamps the entry's last use (a failed stamp is
// ignored) and audits `vault.password.read`.
Result<VaultEntry> vault_get_entry(std::string_view name);

// One audit line {kind, "info", "<kind>: <subject>", surface "vault", details}; a failing writer
// is ignored.
void vault_audit(std::string_view kind, std::string_view subject, nlohmann::json details);

// ---- Tool executors ----
//
// Each takes the host pin first and returns its failure unchanged before anything else. They run
// to completion on the calling thread (no thread is spawned and no runtime is built, so none of
// them can fail for want of one). Results are JSON values, members in key order.

// The arguments of `vault.save`: an object by field name (other members ignored) or an array of
// all eight values in this order. JSON null for an optional field is its absence. The three
// secrets are held in wiping storage from the moment they are read.
struct VaultSaveArgs {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> url;
  std::optional<std::string> username;
  std::optional<SecretBytes> password;
  std::optional<SecretBytes> totpSecretBase32;
  std::optional<SecretBytes> notes;
  std::optional<std::vector<std::string>> tags;
};
// Errors have kind invalid_args and the record reader's text.
Result<VaultSaveArgs> read_vault_save_args(const nlohmann::json& args);

// Inserts a new entry, never replaces one. Checks in this order: pin, arguments, effect gate,
// name, a non-empty secret, key; nothing is written before the insert. After the insert it reads
// the entry back and audits `vault.write`; a failure of the read-back is reported although the
// entry is stored (a retry meets vault_entry_exists).
// {ten summary keys, assetId "vault-entry:<name>", secretStoredEncrypted true}
Result<nlohmann::json> vault_save_tool(const local_tool_host::HostPin& pin, const nlohmann::json& args);
// {assetId "vault:entries", count, entries, decrypted false}; an absent or empty tag lists all.
Result<nlohmann::json> vault_list_tool(const local_tool_host::HostPin& pin, const std::optional<std::string>& tag);
// {assetId "vault:master-key", locked true, wasUnlocked}. No effect gate: locking works while
// the global halt is engaged.
Result<nlohmann::json> vault_lock_tool(const local_tool_host::HostPin& pin);
// The consented retrieval of the entry captured at the owner's review: pin, effect gate, the
// current identity (its failure as is), vault_entry_drifted on any difference, then the
// retrieval; the opened secrets are wiped before this returns and never leave it.
// {assetId, name, label, username, url, consented true, retrieved {password, totp, notes},
//  secretDisplayed false, secretHeldHostSideOnly true, retrievedAtUnix, nextStep}
Result<nlohmann::json> vault_get_tool(const local_tool_host::HostPin& pin, const VaultEntryIdentity& captured);

}  // namespace orrivel::vault

namespace orrivel {
// `vault_list` {tagFilter?}: the summaries as a JSON array. No host pin, gate, audit or key.
void register_vault_commands(commands::CommandRegistry& registry);
}  // namespace orrivel
