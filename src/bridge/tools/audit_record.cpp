/*
 * Turns an audit record into JSON text and back, seals and checks it with an HMAC over that text,
 * and maps ledger rows to values. Sealing rests on the writer: audit_record_digest copies the
 * record, blanks its integrity field, writes it and hands the bytes to keyed_digest;
 * audit_record_verifies repeats this and compares. So a record must be complete before its digest
 * goes into integritySha256, since changing a written member afterwards makes the check fail. The
 * row functions stand apart and share only the not_text error. No mutable state is kept between
 * calls.
 */
#include "bridge/tools/audit_record.h"

#include <array>

#include <nlohmann/json.hpp>

#include "bridge/codec.h"
#include "bridge/json_strict.h"
#include "bridge/secure_random.h"

namespace orrivel::tools {
namespace {

using Ordered = nlohmann::ordered_json;

// Indexed by the enum's number, so the order must follow AuditOutcome: "failed" sits at index 5
// because failed = 5. Both directions of the name mapping read this one table.
constexpr std::array<std::string_view, 7> kOutcomeNames = {
    "attempted", "awaiting_approval", "intent_persisted", "completed", "rejected", "failed", "indeterminate",
};

constexpr std::string_view kRecordType = "struct LocalToolAuditRecord";

// Appends without ordered_map's search for an existing key: every key is written once, in order.
void put(Ordered& object, std::string_view key, Ordered value) {
  // ordered_map derives from a vector of pairs, and the cast reaches that vector's own
  // emplace_back. The caller must pass an object and a key not yet in it: a repeated key would be
  // written twice, and read_audit_record refuses such text.
  auto& members = static_cast<Ordered::object_t::Container&>(object.get_ref<Ordered::object_t&>());
  members.emplace_back(std::string(key), std::move(value));
}

// Keeps the key in the text even without a value, so the digest covers an explicit null.
void put_or_null(Ordered& object, std::string_view key, const std::optional<std::string>& value) {
  put(object, key, value ? Ordered(*value) : Ordered(nullptr));
}

// Without a value the key leaves no trace in the text. The reader takes null and a missing key
// alike, but the digest does not, so moving a member between this helper and put_or_null changes
// the bytes of records that lack it.
template <class T>
void put_if_present(Ordered& object, std::string_view key, const std::optional<T>& value) {
  if (value) put(object, key, Ordered(*value));
}

Result<AuditOutcome> read_outcome(const nlohmann::json& object) {
  const nlohmann::json* value = orrivel::json::find_field(object, "outcome");
  if (value == nullptr) return fail(orrivel::json::missing_field_error("outcome"));
  if (!value->is_string()) return fail(orrivel::json::invalid_type_error(*value, "enum AuditOutcome"));
  const auto& name = value->get_ref<const std::string&>();
  if (auto outcome = audit_outcome_from_name(name)) return *outcome;
  // This list repeats kOutcomeNames by hand; a new outcome has to be added to both, or the message
  // will leave it out.
  return fail(orrivel::json::unknown_variant_error(name, {"attempted", "awaiting_approval", "intent_persisted", "completed",
                                                 "rejected", "failed", "indeterminate"}));
}

template <orrivel::json::FieldType T>
Result<std::optional<T>> read_optional(const nlohmann::json& object, std::string_view key) {
  // Only the value is passed on, so a missing key and an explicit null both end as nullopt. A
  // value of the wrong type is still an error.
  auto field = TRY((orrivel::json::read_optional_field<T>(object, key)));
  return std::move(field.value);
}

sqlite::DbError not_text(int column) {
  return sqlite::DbError{SQLITE_MISMATCH, "expected text in column " + std::to_string(column)};
}

}  // namespace

// The index is not checked, so the outcome must be one of the named enumerators.
std::string_view audit_outcome_name(AuditOutcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }

std::optional<AuditOutcome> audit_outcome_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i)
    if (kOutcomeNames[i] == name) return static_cast<AuditOutcome>(i);
  return std::nullopt;
}

// The terminal values are 3, 5 and 6, with rejected = 4 between them counting as not terminal, so
// a numeric range test cannot replace the comparisons.
bool is_terminal_outcome(AuditOutcome outcome) {
  return outcome == AuditOutcome::completed || outcome == AuditOutcome::failed || outcome == AuditOutcome::indeterminate;
}

// The order of these calls is the key order of the text. A new member has to be left out when
// absent, as put_if_present does; written unconditionally, it would alter the recomputed text of
// records already stored and their digests would no longer match.
std::string write_audit_record(const LocalToolAuditRecord& r) {
  Ordered o = Ordered::object();
  put(o, "version", r.version);
  put(o, "eventId", r.eventId);
  put(o, "integritySha256", r.integritySha256);
  put(o, "executionId", r.executionId);
  put(o, "occurredAtMs", r.occurredAtMs);
  put(o, "authoritySha256", r.authoritySha256);
  // Empty stands for absent here, as the member is a plain string: the key is dropped rather than
  // written as "".
  if (!r.admissionAuthoritySha256.empty()) put(o, "admissionAuthoritySha256", r.admissionAuthoritySha256);
  put(o, "brokerSessionSha256", r.brokerSessionSha256);
  put(o, "turnSha256", r.turnSha256);
  put(o, "sequence", r.sequence);
  put(o, "toolName", r.toolName);
  put(o, "governanceClass", r.governanceClass);
  put(o, "auditKind", r.auditKind);
  put(o, "outcome", std::string(audit_outcome_name(r.outcome)));
  put(o, "schemaSha256", r.schemaSha256);
  put(o, "invocationSha256", r.invocationSha256);
  put(o, "argsSha256", r.argsSha256);
  put_or_null(o, "outputSha256", r.outputSha256);
  put_or_null(o, "approvalSha256", r.approvalSha256);
  put_if_present(o, "hostIdentitySha256", r.hostIdentitySha256);
  put_if_present(o, "authorizationBasis", r.authorizationBasis);
  put_if_present(o, "standingGrantSha256", r.standingGrantSha256);
  put_if_present(o, "requestGrantSha256", r.requestGrantSha256);
  put_if_present(o, "requestIngress", r.requestIngress);
  put_if_present(o, "requestScopeSha256", r.requestScopeSha256);
  put_if_present(o, "requestTargetsSha256", r.requestTargetsSha256);
  put_if_present(o, "requestExpiresAtMs", r.requestExpiresAtMs);
  put_if_present(o, "requestUseLimit", r.requestUseLimit);
  put_if_present(o, "requestUseIndex", r.requestUseIndex);
  put_if_present(o, "policyAction", r.policyAction);
  put_or_null(o, "errorKind", r.errorKind);
  put(o, "summaryCode", r.summaryCode);
  return orrivel::json::dump_compact(o);
}

Result<LocalToolAuditRecord> read_audit_record(std::string_view text) {
  // Each TRY returns the first error at once, so the order of the reads below decides which of
  // several bad members is reported.
  const nlohmann::json doc = TRY(orrivel::json::parse_strict(text));
  if (!doc.is_object()) return fail(orrivel::json::invalid_type_error(doc, kRecordType));
  LocalToolAuditRecord r;
  r.version = TRY(orrivel::json::read_field<std::uint32_t>(doc, "version"));
  r.eventId = TRY(orrivel::json::read_field<std::string>(doc, "eventId"));
  r.integritySha256 = TRY(orrivel::json::read_field<std::string>(doc, "integritySha256"));
  r.executionId = TRY(orrivel::json::read_field<std::string>(doc, "executionId"));
  r.occurredAtMs = TRY(orrivel::json::read_field<std::uint64_t>(doc, "occurredAtMs"));
  r.authoritySha256 = TRY(orrivel::json::read_field<std::string>(doc, "authoritySha256"));
  // A missing key becomes "", which the writer omits again, so a record stored without this key is
  // rewritten without it and keeps its digest.
  r.admissionAuthoritySha256 = TRY(read_optional<std::string>(doc, "admissionAuthoritySha256")).value_or("");
  r.brokerSessionSha256 = TRY(orrivel::json::read_field<std::string>(doc, "brokerSessionSha256"));
  r.turnSha256 = TRY(orrivel::json::read_field<std::string>(doc, "turnSha256"));
  r.sequence = TRY(orrivel::json::read_field<std::uint32_t>(doc, "sequence"));
  r.toolName = TRY(orrivel::json::read_field<std::string>(doc, "toolName"));
  r.governanceClass = TRY(orrivel::json::read_field<std::string>(doc, "governanceClass"));
  r.auditKind = TRY(orrivel::json::read_field<std::string>(doc, "auditKind"));
  r.outcome = TRY(read_outcome(doc));
  r.schemaSha256 = TRY(orrivel::json::read_field<std::string>(doc, "schemaSha256"));
  r.invocationSha256 = TRY(orrivel::json::read_field<std::string>(doc, "invocationSha256"));
  r.argsSha256 = TRY(orrivel::json::read_field<std::string>(doc, "argsSha256"));
  r.outputSha256 = TRY(read_optional<std::string>(doc, "outputSha256"));
  r.approvalSha256 = TRY(read_optional<std::string>(doc, "approvalSha256"));
  r.hostIdentitySha256 = TRY(read_optional<std::string>(doc, "hostIdentitySha256"));
  r.authorizationBasis = TRY(read_optional<std::string>(doc, "authorizationBasis"));
  r.standingGrantSha256 = TRY(read_optional<std::string>(doc, "standingGrantSha256"));
  r.requestGrantSha256 = TRY(read_optional<std::string>(doc, "requestGrantSha256"));
  r.requestIngress = TRY(read_optional<std::string>(doc, "requestIngress"));
  r.requestScopeSha256 = TRY(read_optional<std::string>(doc, "requestScopeSha256"));
  r.requestTargetsSha256 = TRY(read_optional<std::string>(doc, "requestTargetsSha256"));
  r.requestExpiresAtMs = TRY(read_optional<std::uint64_t>(doc, "requestExpiresAtMs"));
  r.requestUseLimit = TRY(read_optional<std::uint32_t>(doc, "requestUseLimit"));
  r.requestUseIndex = TRY(read_optional<std::uint32_t>(doc, "requestUseIndex"));
  r.policyAction = TRY(read_optional<std::string>(doc, "policyAction"));
  r.errorKind = TRY(read_optional<std::string>(doc, "errorKind"));
  r.summaryCode = TRY(orrivel::json::read_field<std::string>(doc, "summaryCode"));
  return r;
}

std::string keyed_digest(std::span<const std::uint8_t> key, std::string_view message) {
  // The key bytes are viewed as characters, not copied. The 32-byte MAC becomes 64 hexadecimal
  // characters.
  const Sha256 mac = hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), message);
  return hex_encode(mac);
}

std::string keyed_list_digest(std::span<const std::uint8_t> key, std::span<const std::string> items) {
  // Starts as an explicit array because a default-constructed value is null and would be written
  // as "null" instead of "[]". The JSON quoting keeps item boundaries in the digest: ["ab","c"]
  // and ["a","bc"] give different messages.
  Ordered list = Ordered::array();
  for (const auto& item : items) list.push_back(item);
  return keyed_digest(key, orrivel::json::dump_compact(list));
}

std::string audit_record_digest(const LocalToolAuditRecord& record, std::span<const std::uint8_t> key) {
  LocalToolAuditRecord unsealed = record;
  // The digest cannot cover itself. Clearing the field on a copy leaves the caller's record
  // untouched, and the key stays in the text as "integritySha256":"", the same bytes when sealing
  // and when checking.
  unsealed.integritySha256.clear();
  return keyed_digest(key, write_audit_record(unsealed));
}

bool audit_record_verifies(const LocalToolAuditRecord& record, std::span<const std::uint8_t> key) {
  // A record that was never sealed holds "", which cannot equal the 64-character digest.
  return ct_equal(audit_record_digest(record, key), record.integritySha256);
}

sqlite::DbResult<std::vector<std::string>> collect_table_columns(sqlite::Connection& db, std::string_view table) {
  // The table-valued form of the pragma takes the table name as a bound value.
  sqlite::Statement stmt = TRY(db.prepare("SELECT * FROM pragma_table_info(?1)"));
  // Parameters count from 1, while result columns count from 0: column 1 below is the name, after
  // the column's number. A table that does not exist yields no rows, so the result is an empty
  // list and not an error.
  TRY(stmt.bind(1, std::string(table)));
  std::vector<std::string> names;
  while (TRY(stmt.step())) {
    sqlite::Value name = stmt.column_value(1);
    if (!std::holds_alternative<std::string>(name)) return std::unexpected(not_text(1));
    names.push_back(std::get<std::string>(std::move(name)));
  }
  return names;
}

// Neither binds nor resets the query, so parameters it needs must be bound before the call. The
// rows are gathered in a local list, which an early return discards.
sqlite::DbResult<std::vector<LegacyRepairRow>> legacy_ledger_rows(sqlite::Statement& query) {
  std::vector<LegacyRepairRow> rows;
  while (TRY(query.step())) {
    sqlite::Value id = query.column_value(0), intent = query.column_value(1), terminal = query.column_value(2);
    if (!std::holds_alternative<std::string>(id)) return std::unexpected(not_text(0));
    if (!std::holds_alternative<std::string>(intent)) return std::unexpected(not_text(1));
    LegacyRepairRow row{std::get<std::string>(std::move(id)), std::get<std::string>(std::move(intent)), std::nullopt};
    // Three cases: text is moved into the row, and even an empty text counts as present; NULL
    // leaves the member nullopt; any other type, such as an integer or a blob, is a mismatch in
    // column 2.
    if (auto* text = std::get_if<std::string>(&terminal)) {
      row.terminalRecordJson = std::move(*text);
    } else if (!std::holds_alternative<std::monostate>(terminal)) {
      return std::unexpected(not_text(2));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace orrivel::tools
