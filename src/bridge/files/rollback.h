// The rollback store and its contracts: every mutation of the person's files by the agent is
// snapshotted first and journaled, so that it can be undone and a crash at any moment loses
// nothing.
//
// The store is "private-rollback-v2" in the data directory (0700, owned by the effective user):
// one directory per contract, named by its reference "rollback-v2-<uuid>", holding
// "manifest.json" (the journal, 0600, one link, at most 262,144 bytes) and "target-<i>.bin", the
// exact bytes each existing target held when the contract was minted (0600, one link).
//
// A contract moves "snapshotted" (minted) -> "prepared" (armed, pre-state proven, post-effect
// digests recorded) -> "committed" (published and verified); a restore writes "restoring" before
// it changes anything and "restored" at the end. Every arm-to-commit sequence and every restore
// of the process runs under one mutation lock; minting only creates a new entry and does not
// take it. Set-up reconciles the store once per launch before any tool runs.
//
// Error kinds, each with its message forms:
//   "rollback_unavailable"            "host state directory unavailable"
//   "io_error"                        "create|protect|inspect|publish|durably write|fsync " <path> ": " <OS
//                                     error>; "open " <path> " for fsync: " <OS error>; "serialize rollback
//                                     manifest: " ...; "read system time: " ...
//   "rollback_recovery_unsafe_entry"  <label> " is not a real private directory"; <label> " has unsafe
//                                     owner or permissions"; "rollback manifest is not a bounded real
//                                     regular file"; "... has unsafe owner, permissions, or link count";
//                                     "rollback manifest exceeds its bounded read cap"
//   "rollback_scope_tampered"         "rollback scope envelope contains invalid identity metadata";
//                                     "rollback scope envelope does not match its durable digest"
//   "rollback_corrupt"                "parse manifest: " ...; "rollback manifest has invalid target or
//                                     lifetime bounds"; "rollback manifest contains an invalid target or
//                                     content hash"; "rollback target pre-state metadata is inconsistent";
//                                     "rollback journal contains invalid or duplicate applied targets";
//                                     "existing target has no snapshot file"; "rollback snapshot is not a
//                                     regular no-follow file"; "rollback snapshot has multiple hard links"
//   "rollback_contract_mismatch"      "rollback manifest no longer matches its host-issued contract";
//                                     "rollback reference has an unsupported format"; "rollback reference
//                                     does not contain a valid opaque token"; "rollback reference is not
//                                     bound to this tenant, device, and turn"; "rollback scope envelope does
//                                     not match the supplied exact scope"; "rollback contract scope or
//                                     operation does not match this mutation"; "rollback contract targets do
//                                     not exactly match this mutation"; "rollback scope does not match the
//                                     host-issued contract"
//   "input_halted"                    the file-mutation text of the emergency stop
//   "invalid_args"                    "rollback contract ttl must be between one nanosecond and 24 hours";
//                                     "rollback targets must be unique"; "... file name contains NUL"
//   "unsafe_target"                   "filesystem roots cannot be rollback targets"; "cannot replace a
//                                     filesystem root"; "target has no file name"; "target has no parent"
//   "parent_not_found"                <parent> " must exist before minting an unborn-target rollback"
//   "unsupported_file_type"           "rollback target " <path> " must be a regular file"
//   "rollback_too_large"              <path> " exceeds the " <cap> "-byte rollback cap"; "batch pre-state
//                                     exceeds the 134217728-byte aggregate cap"
//   "path_changed"                    <path> " is no longer a regular file"; <target> " changed while
//                                     opening its parent directory"; "target parent changed while obtaining
//                                     a directory handle"
//   "rollback_contract_expired"       "rollback contract expired before mutation"
//   "rollback_contract_replayed"      "rollback mutation contract has already been armed, committed, or
//                                     restored"
//   "rollback_prestate_mismatch"      <path> " changed after rollback snapshot publication"; <path> "
//                                     metadata changed after snapshot"; <path> " mode changed after snapshot"
//   "rollback_hash_mismatch"          "rollback snapshot content does not match its durable digest"
//   "rollback_target_mismatch"        <path> " does not match either the snapshotted or committed state"
//   "transaction_restore_failed"      "batch failed (" E1 "), and synchronous rollback also failed (" E2
//                                     "); recovery reference " <ref> " remains durable"
//   "rollback_lock_poisoned"          "rollback mutation lock poisoned"
//   and those of files.h (path vetting) and file_io_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/files.h"

namespace orrivel::files {

inline constexpr std::string_view kRollbackStoreName = "private-rollback-v2";
inline constexpr std::string_view kRollbackReferencePrefix = "rollback-v2-";
inline constexpr std::uint64_t kManifestMaxBytes = 262144;
inline constexpr std::uint64_t kSnapshotMaxBytes = 33554432;
inline constexpr std::uint64_t kTextTargetMaxBytes = 1048576;
inline constexpr std::uint64_t kBatchMaxTotalBytes = 134217728;
inline constexpr std::uint64_t kMaxLifetimeMs = 86400000;
inline constexpr std::size_t kScopeIdMaxBytes = 512;

// The host-derived scope of one execution, as the dispatcher's validate_rollback_scope_ids
// gives it.
struct RollbackScope {
  std::string tenantId;
  std::string deviceId;
  std::string turnId;
  bool operator==(const RollbackScope&) const = default;
};

// sha256_hex of "rollback-scope-v1" NUL tenant NUL device NUL turn.
std::string rollback_scope_digest(const RollbackScope& scope);

enum class RollbackOperation { write, edit, move_overwrite, binary_write, batch };
enum class RollbackPhase { snapshotted, prepared, applying, committed, restoring, restored };

std::string_view operation_text(RollbackOperation operation);
std::string_view phase_text(RollbackPhase phase);
// "prepared", "applying" and "restoring": a mutation or a restore was interrupted.
bool phase_is_pending(RollbackPhase phase);

struct RollbackSnapshot {
  std::string target;  // canonical absolute path
  bool existed = false;
  std::uint64_t bytes = 0;
  std::optional<std::string> contentSha256;
  std::optional<std::string> postEffectSha256;
  std::optional<std::string> snapshotFile;  // "target-<i>.bin"
  bool readonly = false;
  std::optional<std::uint32_t> mode;  // the whole st_mode word, type bits included
};

struct RollbackManifest {
  std::uint32_t version = 2;
  std::string reference;
  std::string scopeSha256;
  RollbackScope scope;
  RollbackOperation operation = RollbackOperation::write;
  std::uint64_t createdAtMs = 0;
  std::uint64_t expiresAtMs = 0;
  std::vector<RollbackSnapshot> targets;
  RollbackPhase phase = RollbackPhase::snapshotted;
  std::vector<std::uint64_t> appliedTargets;
};

struct RollbackManifestHeader {
  std::uint32_t version = 0;
  std::string reference;
};

// The in-memory handle of a minted contract; every later step compares the manifest with it.
struct RollbackContract {
  std::string reference;
  std::filesystem::path entry_dir;
  std::string scope_sha256;
  std::uint64_t expires_at_ms = 0;
  RollbackOperation operation = RollbackOperation::write;
};

struct RestoreOutcome {
  std::string reference;
  std::vector<std::string> targets;
  bool restored = false;  // at least one target was rewritten or removed
};

// ---- The store ----

// The store directory, created (0700 when this call creates it) and verified: no link
// component, a real directory owned by the effective user without group or other bits.
Result<std::filesystem::path> rollback_store_dir();
Status inspect_rollback_entry(const std::filesystem::path& path, std::string_view label);
// The bytes of a "manifest.json", refused unless it is a regular single-link 0600-or-narrower
// file of the effective user, at most 262,144 bytes both before and while reading.
Result<std::string> read_rollback_manifest_bounded(const std::filesystem::path& path);
// Strict: a key twice is refused, unknown keys are ignored, a missing "phase" reads as
// "snapshotted" and a missing "appliedTargets" as empty. Errors have kind "parse".
Result<RollbackManifest> parse_rollback_manifest(std::string_view bytes);
Result<RollbackManifestHeader> parse_rollback_manifest_header(std::string_view bytes);
// Two-space pretty JSON in the declared key order.
std::string serialize_rollback_manifest(const RollbackManifest& manifest);
// Through ".manifest-<uuid>.tmp" in the entry (exclusive, 0600, flushed), renamed over
// "manifest.json", then the entry flushed. A failure leaves the previous manifest in place.
Status write_rollback_manifest(const std::filesystem::path& entry_dir, const RollbackManifest& manifest);
Result<RollbackScope> verify_rollback_scope_envelope(const RollbackScope& envelope, std::string_view stored_digest);
Status validate_rollback_manifest(const RollbackManifest& manifest);
// The same without asking whether each target is a protected place: start-up reconciliation asks
// that itself, since a target's folder may have become a link into one since the contract.
Status validate_rollback_manifest_shape(const RollbackManifest& manifest);
Result<RollbackManifest> load_rollback_manifest(const RollbackContract& contract);
// Resolves "rollback-v2-<uuid>" to its contract for exactly this scope.
Result<RollbackContract> open_rollback_reference(std::string_view reference, const RollbackScope& scope);

// Exclusive, no-follow, 0600 creation with every byte flushed; a partly written file is removed.
Status create_file_durably(const std::filesystem::path& path, std::string_view bytes);
Status fsync_path(const std::filesystem::path& path);

// ---- Contracts ----

// Held for a whole arm-to-commit sequence or restore. A guard left by an exception poisons the
// lock: every later attempt fails with "rollback_lock_poisoned".
class RollbackMutationGuard {
 public:
  RollbackMutationGuard(RollbackMutationGuard&&) noexcept = default;
  ~RollbackMutationGuard();

 private:
  friend Result<RollbackMutationGuard> lock_rollback_mutations();
  explicit RollbackMutationGuard(std::unique_lock<std::mutex> lock);
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_ = 0;
};
Result<RollbackMutationGuard> lock_rollback_mutations();

// Milliseconds since the Unix epoch, saturating; "io_error" before the epoch.
Result<std::uint64_t> now_unix_ms();

// Snapshots every target (resolved and vetted as a tool path) into a new entry and journals
// "snapshotted". The time to live is 1 ns to exactly 24 h. A failure removes the entry.
Result<RollbackContract> create_rollback_contract(const RollbackScope& scope, RollbackOperation operation,
                                                  const std::vector<std::string>& targets,
                                                  std::chrono::nanoseconds time_to_live);
// Under the lock: the contract matches this mutation, has not expired and is still "snapshotted".
// Writes nothing, so it may be repeated until the post-effect digests are recorded.
Result<RollbackManifest> arm_rollback_contract(const RollbackContract& contract, const RollbackScope& scope,
                                               RollbackOperation operation,
                                               const std::vector<std::filesystem::path>& canonical_targets);
Status check_rollback_prestate(const std::filesystem::path& entry_dir, const std::vector<RollbackSnapshot>& targets);
// SHA-256 hex of the content, none when nothing is there.
Result<std::optional<std::string>> current_target_state(const std::filesystem::path& path);
Status verify_target_state(const std::filesystem::path& path, const RollbackSnapshot& snapshot);
Result<std::string> verify_snapshot_file(const std::filesystem::path& entry_dir, const RollbackSnapshot& snapshot);
// Sets each target's post-effect digest and journals "prepared".
Status record_post_effect(const std::filesystem::path& entry_dir, RollbackManifest& manifest,
                          const std::vector<std::optional<std::string>>& digests);
// Puts every target back into its snapshotted state; refuses, changing nothing, when a target
// is in neither its snapshotted nor its committed state.
Result<RestoreOutcome> restore_rollback_contract(const RollbackContract& contract, const RollbackScope& scope);
Result<RestoreOutcome> restore_under_rollback_lock(const RollbackContract& contract, const RollbackScope& scope);
// After a mutation failed with `failure`, still under the lock: restores, and gives `failure`
// itself, or "transaction_restore_failed" when the restore fails too.
ErrorRecord batch_restore_failed_error(const RollbackContract& contract, const RollbackScope& scope,
                                       const ErrorRecord& failure);

// The temporary file a publication with this label uses beside its target.
std::string publish_temp_name(std::string_view label);
// Atomic replacement through a verified handle of the parent directory: ".lumivane-<label>.tmp"
// created exclusively without following links, given its mode explicitly (the recorded mode's
// permission bits with keep_mode, else 0600), flushed, renamed over the target, the directory
// flushed. A failure before the rename removes the temporary file. Without `replace` the rename
// refuses a target that exists ("already_exists") and nothing is published.
Status publish_via_temp_file(const std::filesystem::path& target, std::string_view bytes, bool keep_mode,
                             std::uint32_t mode, std::string_view label, bool replace = true);
// Unlinks a file that a mutation created, through a verified handle of its parent.
Status remove_unborn_target(const std::filesystem::path& target);

// The one way the file tools replace or create a file's content: under the lock, the
// emergency stop checked twice, the path vetted, the contract armed, the pre-state proven, the
// new digest journaled ("prepared"), the bytes published, the result verified and "committed".
struct GovernedWriteOutcome {
  std::string path;  // canonical
  bool existed = false;
  std::uint64_t previous_bytes = 0;
  std::string rollback_reference;
  std::uint64_t bytes = 0;
  bool created = false;
};
Result<GovernedWriteOutcome> write_file_governed(const RollbackContract& contract, const RollbackScope& scope,
                                                 std::string_view path, std::string_view content,
                                                 RollbackOperation operation);
// A new file of up to 33,554,432 bytes under operation "binary_write", published without
// replacing: when a file appeared at the target meanwhile, nothing is published, the contract is
// journaled "restored" at once and the error is "already_exists".
Result<GovernedWriteOutcome> write_new_file_governed(const RollbackContract& contract, const RollbackScope& scope,
                                                     std::string_view path, std::string_view content);
// Content up to 33,554,432 bytes under operation "binary_write".
Result<GovernedWriteOutcome> write_binary_file_governed(const RollbackContract& contract, const RollbackScope& scope,
                                                        std::string_view path, std::string_view content);

// ---- Start-up reconciliation ----

// The counts of one reconciliation, in the order the audit event carries them.
struct RecoveryReport {
  std::uint64_t recovered = 0;
  std::uint64_t skippedOtherIdentity = 0;
  std::uint64_t skippedOtherTurn = 0;
  std::uint64_t skippedExpired = 0;
  std::uint64_t skippedCommitted = 0;
  std::uint64_t skippedRestored = 0;
  std::uint64_t skippedUnarmed = 0;
  std::uint64_t skippedNonBatch = 0;
  std::uint64_t skippedLegacy = 0;
  std::uint64_t scanned = 0;
  // Beyond the audited counts above: finished entries removed past their retention, unarmed
  // entries removed past their expiry, entries of mints killed before their first manifest,
  // undo points dropped to keep the store within its bound, and interrupted contracts set
  // aside because their target changed since (with the references set aside by this run).
  std::uint64_t compacted = 0;
  std::uint64_t expiredUnarmedRemoved = 0;
  std::uint64_t unfinishedMintsRemoved = 0;
  std::uint64_t undoPointsDropped = 0;
  std::uint64_t setAside = 0;
  std::vector<std::string> setAsideReferences;
  // The ten audited counts, "recovered" to "scanned".
  nlohmann::ordered_json to_json() const;
};

// Finished evidence stays until 7 days after its expiry; at most 4,096 entries remain after
// compaction, and when finished entries alone exceed that, the oldest go down to 3,072.
inline constexpr std::uint64_t kFinishedRetentionMs = 604800000;
inline constexpr std::size_t kMaxStoreEntries = 4096;
inline constexpr std::size_t kFinishedTrimTarget = 3072;

// Once per launch, before any tool runs. Discovers every entry under the strict checks (a plain
// file, a link, loose permissions, a second link or an old version stops it), then, for entries
// of this tenant and device (the "active-tenant" marker and the device identity, required only
// while something is pending):
//   - restores each interrupted contract, first removing the writers' temporary files beside its
//     targets; one whose target the person changed since is not restored over that change but
//     set aside (kept with its snapshots, marked so later runs skip it, audited, reported);
//   - removes finished entries 7 days past their expiry, unarmed entries past their expiry and
//     entries of mints killed before their first manifest, whether or not anything is pending;
//   - when more than 4,096 entries remain, drops the oldest finished ones down to 3,072 (audited
//     as "rollback.startup_recovery_trimmed"); unfinished ones above the bound stop it.
// Entries of other tenants or devices are left untouched. Appends "rollback.startup_recovery";
// a log that cannot be written gives "evidence_log_unwritable". Anything it cannot prove safe
// ends it with an error; what was restored before stays restored.
Result<RecoveryReport> reconcile_rollback_store();
// The start-up entry for every process that writes through the store: reconcile_rollback_store,
// run only when no other live process uses the store (their contracts may be mid-write), then
// this process's own use of the store is held until it ends. Once per process; none when
// another process was using the store, or on a later call. Errors: the reconciliation's, and
// io_error for the use lock ("<store>.lock" beside the store).
Result<std::optional<RecoveryReport>> reconcile_rollback_store_when_alone();
// One interrupted entry, opened for its own scope and restored; finished entries are left alone.
Result<RestoreOutcome> recover_rollback_entry(std::string_view reference, const RollbackScope& scope);

}  // namespace orrivel::files
