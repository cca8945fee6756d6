// The local tool ledger: the durable, append-only SQLite record of governed tool executions in
// `~/.orrivel-studio/local-tool-broker/v1/ledger.sqlite3`. For every admitted call it holds the
// execution row, the intent event written at admission, the replay claims that make the
// admission unique, every later audit event and the terminal receipt, plus a clock high-water.
//
// Every operation opens its own connection, does its work in one immediate transaction and closes
// the connection, so writers in several threads or processes are serialised by SQLite's database
// lock (each waits up to 5 s). Nothing of the ledger stays in memory but its LedgerConfig and the
// process's use lock (close_interrupted_executions).
//
// Errors are ErrorRecords whose kind is the ledger's code: ledger_unavailable (file-system or
// database failure, with its text; "HOME and USERPROFILE are unset"; "ledger path must not be a
// symbolic link"), ledger_schema_newer, ledger_migration_required, ledger_invalid_record,
// ledger_invalid_key, ledger_corrupt (the record reader's text), ledger_capacity_exceeded,
// ledger_terminal_capacity_exceeded, ledger_clock_rollback, ledger_unresolved_limit,
// ledger_reconciliation_required, ledger_rate_limited, request_use_limit_exhausted and
// already_exists; each message is listed at the operation that raises it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/codec.h"
#include "bridge/error.h"
#include "bridge/operator_authorization/device_identity.h"
#include "bridge/sqlite.h"
#include "bridge/tools/audit_record.h"

namespace orrivel::local_tool_ledger {

using tools::AuditOutcome;
using tools::LocalToolAuditRecord;

// A ledger error: kind is the ledger code.
using LedgerError = ErrorRecord;

inline constexpr std::string_view kLedgerFileName = "ledger.sqlite3";
// Held shared by every process that admits, for as long as it lives (close_interrupted_executions).
inline constexpr std::string_view kLedgerUseLockName = "ledger.lock";
inline constexpr std::int64_t kLedgerSchemaVersion = 1;

// The ledger's identity and bounds, fixed at open.
struct LedgerConfig {
  std::filesystem::path path;
  std::uint64_t max_bytes = 67'108'864;              // hard size bound of the database
  std::uint64_t terminal_reserve_bytes = 8'388'608;  // only terminal receipts may use this space
  std::uint64_t retention_ms = 2'592'000'000;        // finished executions are pruned after this
  std::uint32_t global_unresolved_limit = 256;       // executions without receipt, all authorities
  std::uint32_t authority_unresolved_limit = 32;     // the same, per admission authority
};

// ---- Storage ----

// Creates `~/.orrivel-studio/local-tool-broker/v1` (missing levels 0700; v1 set to 0700) and
// `ledger.sqlite3` (0600 from its creation, 0600 again after the schema commit), migrates the
// schema from version 0 (new or earlier) to 1 in one immediate transaction, repairs legacy rows and
// returns the configuration. Errors: ledger_unavailable "HOME and USERPROFILE are unset", "ledger
// path must not be a symbolic link" (v1 or the file), or the system's or SQLite's text;
// ledger_schema_newer "local tool ledger schema is newer than this app" (user_version above 1);
// ledger_migration_required "legacy local tool rows are missing enforcement metadata";
// ledger_corrupt (a legacy record that does not read); ledger_invalid_record "timestamp exceeds
// SQLite range". A failure before the commit leaves the database content as it was (the
// directory and an empty file may remain).
Result<LedgerConfig> open_local_tool_ledger();
// The same for a ledger file at `path` whose directory exists: what the open does after finding
// the directory. Used by tools and tests that keep a ledger elsewhere.
Result<LedgerConfig> open_local_tool_ledger_at(const std::filesystem::path& path);

// The path's own status, not following a final link: a symbolic link (even a dangling one) is
// ledger_unavailable "ledger path must not be a symbolic link"; a missing path is accepted; any
// other status error is ledger_unavailable with its text.
Status check_ledger_path(const std::filesystem::path& path);

// The one way a ledger operation gets a connection: checks the path, creates a missing file with
// mode 0600, opens it read-write (no library mutex: one thread per connection) with a 5,000 ms
// busy time-out, then sets foreign_keys ON, journal_mode DELETE and synchronous FULL, in that
// order. Errors: ledger_unavailable.
Result<sqlite::Connection> open_ledger_connection(const std::filesystem::path& path);

// Exactly 64 characters 0-9, a-f or A-F; else ledger_invalid_key "ledger keys must be SHA-256
// digests".
Status check_ledger_key(std::string_view text);

// Inside the caller's transaction: sets the connection's max_page_count so the file cannot grow
// past max_bytes, then refuses a write of about `estimate` bytes that would cross max_bytes
// (ledger_terminal_capacity_exceeded for a terminal write, ledger_capacity_exceeded otherwise) or,
// for a non-terminal write, reach into the terminal reserve (ledger_capacity_exceeded); message
// "local tool audit write exceeds reserved capacity". Arithmetic saturates, never wraps.
Status ledger_capacity_check(sqlite::Connection& db, std::uint64_t estimate, bool terminal, std::uint64_t max_bytes,
                             std::uint64_t terminal_reserve_bytes);

// The verdict of the capacity check from its three pragma values, without a database.
struct PageCounts {
  std::uint64_t page_count = 0;
  std::uint64_t freelist_count = 0;
  std::uint64_t page_size = 4096;
};
Status capacity_verdict(const PageCounts& pages, std::uint64_t estimate, bool terminal, std::uint64_t max_bytes,
                        std::uint64_t terminal_reserve_bytes);

// Inside the admission transaction: deletes the claims, rows and events of executions that ended
// completed or failed before now − retention_ms and have no event since, then events older than
// that cutoff of executions that were never admitted. Unresolved and indeterminate executions are
// never pruned. Errors: ledger_unavailable; ledger_invalid_record "timestamp exceeds SQLite
// range".
Status ledger_prune(sqlite::Connection& db, std::uint64_t now_ms, std::uint64_t retention_ms);

// The 32-byte key of the ledger's keyed digests for one tenant on this device: HMAC-SHA256 under
// the device identity's seed over the length-prefixed (8-byte big-endian) privacy-key label and
// tenant id. Computed on demand, never stored.
SecretBytes ledger_privacy_key(const DeviceIdentity& device, std::string_view tenant_id);

// ---- Records, admission and receipts ----

// The invariants every stored record meets, in this order: the nine always-present digests are
// ledger keys (ledger_invalid_key; so new records always carry an admission authority); the JSON
// is at most 16,384 bytes; version 1; toolName, auditKind and summaryCode at most 128 bytes;
// errorKind at most 64; the optional digests absent or ledger keys; authorizationBasis and
// requestIngress at most 64; policyAction at most 80. Other breaches: ledger_invalid_record
// "invalid audit record".
Status validate_audit_record(const LocalToolAuditRecord& record);

enum class LedgerClaimKind : std::uint8_t { nonce = 0, approval = 1, sequence = 2, request_grant_use = 3 };
// "nonce", "approval", "sequence", "request_grant_use".
std::string_view ledger_claim_kind_name(LedgerClaimKind kind);

// One replay claim of an admission.
struct LedgerClaim {
  std::string claim_sha256;
  std::string execution_id;       // the intent record's executionId
  std::string invocation_sha256;  // the intent record's invocationSha256
  std::optional<std::string> budget_sha256;  // request-grant lineage; only with budget_limit
  std::optional<std::uint32_t> budget_limit;
  std::uint64_t created_at_ms = 0;
  std::uint64_t retain_until_ms = 0;  // later than created_at_ms
  std::uint32_t version = 1;
  LedgerClaimKind kind = LedgerClaimKind::nonce;
};

// The tool's admission limits from its catalogue entry.
struct AdmissionPolicy {
  std::optional<std::uint32_t> unresolved_material_limit;
  std::uint64_t rate_window_ms = 0;
  std::uint32_t rate_limit = 0;
};

enum class AdmissionState : std::uint8_t { admitted, replayed, in_doubt };

// admitted; replayed with the terminal record of the execution that already holds a claim; or
// in_doubt when that execution has no terminal receipt. Nothing is written for the last two.
struct AdmissionOutcome {
  AdmissionState state = AdmissionState::admitted;
  std::optional<LocalToolAuditRecord> terminal;
};

// The dispatcher's handle on the ledger: its whole state is the LedgerConfig. Operations are
// virtual so that a dispatcher test can stand in for any ledger answer.
class LocalToolLedgerStore {
 public:
  explicit LocalToolLedgerStore(LedgerConfig config) : config_(std::move(config)) {}
  virtual ~LocalToolLedgerStore() = default;
  const LedgerConfig& config() const { return config_; }

  // In one immediate transaction, in this order: validates the record and the claims
  // (ledger_invalid_record "reservation requires claims and an intent receipt", "claim aggregate
  // budget fields must be provided together", "only request-use claims may carry a positive
  // aggregate budget", "invalid replay claim", "claim and intent scope differ"; ledger_invalid_key);
  // answers a replay (replayed / in_doubt, rolled back); checks the clock against the high-water
  // (ledger_clock_rollback "local tool ledger detected a wall-clock rollback" when the record's
  // time plus 5 minutes is still below it) and raises the high-water; prunes; checks aggregate
  // request-use budgets (request_use_limit_exhausted "request grant lineage has exhausted its
  // aggregate use budget"); then the limits: the policy (ledger_invalid_record "invalid local tool
  // admission policy"), capacity, the global and per-authority unresolved counts
  // (ledger_unresolved_limit "global unresolved local tool limit reached" / "authority unresolved
  // local tool limit reached"), material reconciliation (ledger_reconciliation_required "a legacy
  // material action requires reconciliation" / "an unresolved material action requires
  // reconciliation") and the rolling rate (ledger_rate_limited "local tool rolling rate limit
  // reached"). A limit refusal commits, so the high-water and the pruning persist. Then it writes
  // the execution, its intent event and the claims. Database failures (duplicate ids among them)
  // are ledger_unavailable; a time above the signed 64-bit range is ledger_invalid_record
  // "timestamp exceeds SQLite range". Takes this process's shared use lock first.
  virtual Result<AdmissionOutcome> admit_execution(std::span<const LedgerClaim> claims,
                                                   const LocalToolAuditRecord& intent,
                                                   const AdmissionPolicy& policy) const;

  // Stores one event. A completed, failed or indeterminate event also becomes its execution's
  // terminal receipt; errors: the validation's, capacity (terminal writes may use the reserve; a
  // non-terminal write that does not fit prunes at the record's time, as admission does, in the
  // same transaction and is refused only when it still does not fit), already_exists "audit event already exists" (event id taken) or "terminal receipt is missing
  // an intent or already exists" (nothing stored), ledger_unavailable. Non-terminal events need no
  // admitted execution.
  virtual Status append_audit_event(const LocalToolAuditRecord& record) const;

  // The terminal receipt of an execution; none for an unknown or unresolved execution. A stored
  // record that does not read: ledger_corrupt with the reader's text.
  virtual Result<std::optional<LocalToolAuditRecord>> terminal_lookup(std::string_view execution_id) const;

  // Closes what ended processes left open, so crashes cannot fill the unresolved backlog. Call it
  // before this process's first admission (the dispatcher's admission does). Only when no other
  // process holds the ledger's use lock (`ledger.lock` beside the file) does it take that lock
  // exclusively and give every execution of `admission_authority_sha256` still at
  // intent_persisted a terminal `indeterminate` receipt (summaryCode "closed_after_process_exit",
  // errorKind "execution_interrupted", signed under `broker_key`; an intent whose integrity digest
  // does not verify under that key is left alone), then it keeps the lock shared for the life of
  // the process. Later calls, and calls while another process uses the ledger, close nothing.
  // Returns the number of executions closed; one audit-log line names them. An execution of a
  // running process is never closed.
  virtual Result<std::size_t> close_interrupted_executions(std::span<const std::uint8_t> broker_key,
                                                           std::string_view admission_authority_sha256,
                                                           std::uint64_t now_ms) const;

 private:
  LedgerConfig config_;
};

inline constexpr std::string_view kInterruptedSummaryCode = "closed_after_process_exit";
inline constexpr std::string_view kInterruptedErrorKind = "execution_interrupted";

// The event id of a dispatch event: SHA-256 (unkeyed, lower-case hex) of six lines: the execution
// id, the outcome's display name ("Attempted", "AwaitingApproval", "IntentPersisted",
// "Completed", "Rejected", "Failed", "Indeterminate"), the time in decimal, the error kind (empty
// when none), the summary code and a fresh random hyphenated UUID.
std::string new_event_id(std::string_view execution_id, AuditOutcome outcome, std::uint64_t at_ms,
                         std::string_view error_kind, std::string_view summary_code);
std::string_view outcome_display_name(AuditOutcome outcome);

}  // namespace orrivel::local_tool_ledger
