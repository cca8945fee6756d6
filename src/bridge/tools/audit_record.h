// The durable, tamper-evident record of one event in the life of a governed tool execution, as the
// tool ledger stores it: its 32 fields, their JSON text, the keyed integrity digest over that text,
// and the mapping of the ledger's own table rows (column listings, legacy repair rows) to values.
//
// The JSON text is part of the format: the integrity digest is taken over exactly the bytes the
// writer produces, so the key order, the compactness, the string escapes and the choice between
// null and omission must never change for a stored record to keep verifying.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "bridge/sqlite.h"

namespace orrivel::tools {

// Where an execution stands after an event. The numbers are the values' order; the names are the
// stored texts. completed, failed and indeterminate are terminal.
enum class AuditOutcome : std::uint8_t {
  attempted = 0,
  awaiting_approval = 1,
  intent_persisted = 2,
  completed = 3,
  rejected = 4,
  failed = 5,
  indeterminate = 6,
};

// "attempted", "awaiting_approval", ... (snake_case).
std::string_view audit_outcome_name(AuditOutcome outcome);
// The outcome a stored name stands for; nullopt for any other text (case counts).
std::optional<AuditOutcome> audit_outcome_from_name(std::string_view name);
bool is_terminal_outcome(AuditOutcome outcome);

// One audit event. Members are in the record's declaration order, which is also the order of its
// JSON keys. outputSha256, approvalSha256 and errorKind are written as null when absent; the
// other optional members are left out when absent, and admissionAuthoritySha256 when empty.
struct LocalToolAuditRecord {
  std::uint32_t version = 1;
  std::string eventId;
  std::string integritySha256;
  std::string executionId;
  std::uint64_t occurredAtMs = 0;
  std::string authoritySha256;
  std::string admissionAuthoritySha256;
  std::string brokerSessionSha256;
  std::string turnSha256;
  std::uint32_t sequence = 0;
  std::string toolName;
  std::string governanceClass;
  std::string auditKind;
  AuditOutcome outcome = AuditOutcome::attempted;
  std::string schemaSha256;
  std::string invocationSha256;
  std::string argsSha256;
  std::optional<std::string> outputSha256;
  std::optional<std::string> approvalSha256;
  std::optional<std::string> hostIdentitySha256;
  std::optional<std::string> authorizationBasis;
  std::optional<std::string> standingGrantSha256;
  std::optional<std::string> requestGrantSha256;
  std::optional<std::string> requestIngress;
  std::optional<std::string> requestScopeSha256;
  std::optional<std::string> requestTargetsSha256;
  std::optional<std::uint64_t> requestExpiresAtMs;
  std::optional<std::uint32_t> requestUseLimit;
  std::optional<std::uint32_t> requestUseIndex;
  std::optional<std::string> policyAction;
  std::optional<std::string> errorKind;
  std::string summaryCode;

  bool operator==(const LocalToolAuditRecord&) const = default;
};

// The compact JSON text: no white space, keys in declaration order, the string escapes of the
// shared compact writer (json_strict.h: \" \\ \b \f \n \r \t and \u00XX for other controls; bytes
// that are not UTF-8 become U+FFFD). Cannot fail.
std::string write_audit_record(const LocalToolAuditRecord& record);

// Reads one record. Leading and trailing white space is allowed, anything else after the object
// is refused; a key given twice is refused (anywhere in the text); unknown keys are skipped with
// their value; explicit null reads as absent for every optional member. Errors have kind "parse"
// and the reader's text, for instance "missing field `eventId`", "duplicate field `eventId` at
// line 1 column 30", "invalid type: string \"x\", expected struct LocalToolAuditRecord",
// "invalid value: integer `4294967296`, expected u32", "unknown variant `Completed`, expected one
// of `attempted`, ...". A missing required member is named in declaration order.
Result<LocalToolAuditRecord> read_audit_record(std::string_view json);

// Lower-case hexadecimal HMAC-SHA256 of `message` under `key`: the keyed digest of every keyed
// field of a record and of its integrity digest.
std::string keyed_digest(std::span<const std::uint8_t> key, std::string_view message);

// The keyed digest of a list of texts written as a compact JSON array of strings in list order
// ("[]" when empty): requestScopeSha256 and requestTargetsSha256.
std::string keyed_list_digest(std::span<const std::uint8_t> key, std::span<const std::string> items);

// The integrity digest of a record: the keyed digest of its compact JSON written with
// integritySha256 set to "", whatever the field holds on entry. Cannot fail.
std::string audit_record_digest(const LocalToolAuditRecord& record, std::span<const std::uint8_t> key);

// Whether the stored integritySha256 equals the digest computed again; the comparison takes
// constant time.
bool audit_record_verifies(const LocalToolAuditRecord& record, std::span<const std::uint8_t> key);

// ---- The ledger's rows ----

// The column names of `table` (the rows of its table-information pragma, column 1 of each) in row
// order; the table name is bound, never spliced into the statement. A step error, or a row whose
// name is not text, ends the listing with that error and no partial list (SQLITE_MISMATCH).
sqlite::DbResult<std::vector<std::string>> collect_table_columns(sqlite::Connection& db, std::string_view table);

// One row of the ledger's legacy repair query: the execution id, the intent record's JSON and the
// terminal record's JSON (absent when the query's left join gave NULL).
struct LegacyRepairRow {
  std::string executionId;
  std::string intentRecordJson;
  std::optional<std::string> terminalRecordJson;
  bool operator==(const LegacyRepairRow&) const = default;
};

// Steps a prepared repair query (three columns in that order) to the end. A step error, or a NULL
// or non-text value where text is required (SQLITE_MISMATCH), ends with that error and no partial
// list.
sqlite::DbResult<std::vector<LegacyRepairRow>> legacy_ledger_rows(sqlite::Statement& query);

}  // namespace orrivel::tools
