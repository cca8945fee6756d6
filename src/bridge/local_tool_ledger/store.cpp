// Record validation, admission, event appends and terminal lookups over the ledger's storage.
#include <algorithm>
#include <array>

#include "bridge/local_tool_ledger/internal.h"
#include "bridge/secure_random.h"

namespace orrivel::local_tool_ledger {
namespace {

using detail::count_query;
using detail::invalid_record;
using detail::to_sql_int;
using detail::unavailable;

// Compared with > in validated_json, so a record whose JSON is exactly 16,384 bytes still passes
// and one of 16,385 is refused.
constexpr std::size_t kMaxRecordJson = 16'384;
constexpr std::uint64_t kClockToleranceMs = 300'000;
constexpr std::string_view kHighWaterKey = "clock_high_water_ms";

// Indexed by the numeric value of AuditOutcome in outcome_display_name, so the order has to follow
// the enumerators and a new outcome needs an entry here.
constexpr std::array<std::string_view, 7> kDisplayNames = {
    "Attempted", "AwaitingApproval", "IntentPersisted", "Completed", "Rejected", "Failed", "Indeterminate",
};

// An absent value passes. The length is counted in bytes, not characters, and a text of exactly
// max bytes is accepted.
Status bounded(const std::optional<std::string>& text, std::size_t max) {
  if (text && text->size() > max) return fail(invalid_record(std::string(detail::kInvalidRecord)));
  return {};
}

Status bounded(const std::string& text, std::size_t max) {
  if (text.size() > max) return fail(invalid_record(std::string(detail::kInvalidRecord)));
  return {};
}

// An absent digest is accepted, but one that is present must be a well-formed key. The specific
// error of check_ledger_key is replaced by the generic invalid-record one.
Status optional_key(const std::optional<std::string>& text) {
  if (text && !check_ledger_key(*text)) return fail(invalid_record(std::string(detail::kInvalidRecord)));
  return {};
}

// The checks of validate_audit_record, handing back the JSON the size check measured.
Result<std::string> validated_json(const LocalToolAuditRecord& r) {
  // These nine keys are mandatory, and the error of check_ledger_key reaches the caller unchanged,
  // unlike for the optional digests below.
  for (const std::string* key : {&r.eventId, &r.integritySha256, &r.executionId, &r.authoritySha256,
                                 &r.admissionAuthoritySha256, &r.brokerSessionSha256, &r.turnSha256,
                                 &r.invocationSha256, &r.argsSha256})
    TRY(check_ledger_key(*key));
  // Serialized once: admit_execution and append_audit_event both size their capacity estimate from
  // this string and hand the same string to insert_event, so what was measured is what gets
  // stored.
  std::string json = tools::write_audit_record(r);
  if (json.size() > kMaxRecordJson || r.version != 1) return fail(invalid_record(std::string(detail::kInvalidRecord)));
  TRY(bounded(r.toolName, 128));
  TRY(bounded(r.auditKind, 128));
  TRY(bounded(r.summaryCode, 128));
  TRY(bounded(r.errorKind, 64));
  for (const auto* digest : {&r.outputSha256, &r.approvalSha256, &r.hostIdentitySha256, &r.standingGrantSha256,
                             &r.requestGrantSha256})
    TRY(optional_key(*digest));
  TRY(bounded(r.authorizationBasis, 64));
  TRY(bounded(r.requestIngress, 64));
  TRY(bounded(r.policyAction, 80));
  return json;
}

// Checks a claim on its own first, then against the intent it is meant to reserve. admit_execution
// runs it on every claim before the database is opened, so a malformed claim costs no lock.
Status validate_claim(const LedgerClaim& claim, const LocalToolAuditRecord& intent) {
  TRY(check_ledger_key(claim.claim_sha256));
  TRY(check_ledger_key(claim.execution_id));
  TRY(check_ledger_key(claim.invocation_sha256));
  if (claim.budget_sha256.has_value() != claim.budget_limit.has_value())
    return fail(invalid_record("claim aggregate budget fields must be provided together"));
  if (claim.budget_sha256) {
    TRY(check_ledger_key(*claim.budget_sha256));
    // A limit of 0 could never admit a call, because check_budgets refuses once used >= limit.
    // Other claim kinds may not carry a budget because the counting query there looks only at
    // request_grant_use rows.
    if (*claim.budget_limit == 0 || claim.kind != LedgerClaimKind::request_grant_use)
      return fail(invalid_record("only request-use claims may carry a positive aggregate budget"));
  }
  // Retention has to end strictly after creation: a claim created at 1000 and retained until 1000
  // is refused, one retained until 1001 passes.
  if (claim.version != 1 || claim.created_at_ms >= claim.retain_until_ms) return fail(invalid_record("invalid replay claim"));
  // insert_admission writes the claim's own execution id, so this match is what ties each claim
  // row to the execution row stored with it. claim_holder later follows that id to find the
  // earlier result.
  if (claim.execution_id != intent.executionId || claim.invocation_sha256 != intent.invocationSha256)
    return fail(invalid_record("claim and intent scope differ"));
  return {};
}

Status run(sqlite::Connection& db, std::string_view sql, std::initializer_list<sqlite::Value> params) {
  if (auto done = db.execute(sql, params); !done) return fail(unavailable(done.error()));
  return {};
}

// The execution holding a stored claim of the same kind and digest, if any.
Result<std::optional<std::string>> claim_holder(sqlite::Connection& db, const LedgerClaim& claim) {
  // Kind and digest are matched together, so the same digest stored under another kind is not a
  // conflict.
  auto stmt = db.prepare("SELECT execution_id FROM claims WHERE kind = ?1 AND claim_sha256 = ?2");
  if (!stmt) return fail(unavailable(stmt.error()));
  if (auto bound = stmt->bind_all({std::string(ledger_claim_kind_name(claim.kind)), claim.claim_sha256}); !bound)
    return fail(unavailable(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(unavailable(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

// Checks the record's time against the stored high-water and raises it; the high-water never
// falls, and a clock up to five minutes behind it is tolerated.
Status advance_clock(sqlite::Connection& db, std::uint64_t now) {
  auto stmt = db.prepare("SELECT value_integer FROM ledger_meta WHERE key = ?1");
  if (!stmt) return fail(unavailable(stmt.error()));
  if (auto bound = stmt->bind(1, std::string(kHighWaterKey)); !bound) return fail(unavailable(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(unavailable(row.error()));
  std::optional<std::uint64_t> stored;
  // A negative stored value is read as 0 instead of wrapping to a huge unsigned time, which would
  // make every later call look like a rollback.
  if (*row) stored = static_cast<std::uint64_t>(std::max<std::int64_t>(stmt->column_int(0), 0));
  // Lets go of the open SELECT before the same table is written below; its value has already been
  // copied out.
  stmt = sqlite::Statement();
  // With a stored mark of 1,000,000 a time of 700,000 passes, since the sum equals the mark, while
  // 699,999 is refused. The saturating add keeps a time near the top of the range from wrapping to
  // a small number. With no stored mark there is nothing to compare, so the first call passes.
  if (stored && sat_add(now, kClockToleranceMs) < *stored)
    return fail(LedgerError{"ledger_clock_rollback", "local tool ledger detected a wall-clock rollback"});
  const std::int64_t high_water = TRY(to_sql_int(stored ? std::max(now, *stored) : now));
  // The insert-or-replace form also covers the first call, when the key has no row yet.
  return run(db, "INSERT OR REPLACE INTO ledger_meta (key, value_integer) VALUES (?1, ?2)",
             {std::string(kHighWaterKey), high_water});
}

// Counts the claims already stored under each claim's budget digest. The claims of the current
// call are not inserted yet, so a limit of 3 refuses when 3 are stored and accepts when 2 are.
// Claims without a budget are skipped.
Status check_budgets(sqlite::Connection& db, std::span<const LedgerClaim> claims) {
  for (const LedgerClaim& claim : claims) {
    if (!claim.budget_sha256 || !claim.budget_limit) continue;
    const std::uint64_t used = TRY(count_query(
        db, "SELECT COUNT(*) FROM claims WHERE kind = 'request_grant_use' AND budget_sha256 = ?1", {*claim.budget_sha256}));
    if (used >= *claim.budget_limit)
      return fail(LedgerError{"request_use_limit_exhausted", "request grant lineage has exhausted its aggregate use budget"});
  }
  return {};
}

using Refusal = std::optional<LedgerError>;

// An engaged Refusal means the call is turned down; an empty one, as returned at the end of
// check_limits, means every limit was passed.
Refusal refusal(std::string code, std::string message) { return LedgerError{std::move(code), std::move(message)}; }

// The limits step. A refusal is the value (the caller commits it); an error is a failure that rolls
// the transaction back.
Result<Refusal> check_limits(sqlite::Connection& db, const LedgerConfig& config, const LocalToolAuditRecord& intent,
                             const AdmissionPolicy& policy, std::uint64_t estimate) {
  if (policy.rate_window_ms == 0 || policy.rate_limit == 0)
    return refusal("ledger_invalid_record", "invalid local tool admission policy");
  // The false marks the write as non-terminal. Only a full ledger counts as a refusal here; any
  // other error means the check itself failed and must not be committed as a decision.
  if (auto room = ledger_capacity_check(db, estimate, false, config.max_bytes, config.terminal_reserve_bytes); !room) {
    if (room.error().kind == "ledger_capacity_exceeded") return Refusal(room.error());
    return fail(room.error());
  }
  const std::string& authority = intent.admissionAuthoritySha256;
  const std::string& tool = intent.toolName;
  const std::uint64_t unresolved = TRY(count_query(db, "SELECT COUNT(*) FROM executions WHERE terminal_event_id IS NULL", {}));
  // The execution being admitted is not in the table yet, so >= is the right comparison: with a
  // limit of 4, three open executions let a fourth in and four do not.
  if (unresolved >= config.global_unresolved_limit)
    return refusal("ledger_unresolved_limit", "global unresolved local tool limit reached");
  const std::uint64_t of_authority = TRY(count_query(
      db, "SELECT COUNT(*) FROM executions WHERE terminal_event_id IS NULL AND admission_authority_sha256 = ?1", {authority}));
  if (of_authority >= config.authority_unresolved_limit)
    return refusal("ledger_unresolved_limit", "authority unresolved local tool limit reached");
  // Applies only when the policy sets this limit. Both queries below also count executions that
  // ended as indeterminate, so such an outcome keeps blocking the tool although it has a terminal
  // event.
  if (policy.unresolved_material_limit) {
    // Legacy rows are matched by tool name alone, whatever their authority, and a single one
    // blocks regardless of the configured limit. insert_admission writes legacy_identity as 0, so
    // the executions it adds are never counted here.
    const std::uint64_t legacy = TRY(count_query(
        db,
        "SELECT COUNT(*) FROM executions WHERE tool_name = ?1 AND legacy_identity = 1"
        " AND (terminal_event_id IS NULL OR terminal_outcome = 'indeterminate')",
        {tool}));
    if (legacy > 0) return refusal("ledger_reconciliation_required", "a legacy material action requires reconciliation");
    const std::uint64_t open = TRY(count_query(
        db,
        "SELECT COUNT(*) FROM executions WHERE admission_authority_sha256 = ?1 AND tool_name = ?2"
        " AND (terminal_event_id IS NULL OR terminal_outcome = 'indeterminate')",
        {authority, tool}));
    if (open >= *policy.unresolved_material_limit)
      return refusal("ledger_reconciliation_required", "an unresolved material action requires reconciliation");
  }
  // The window includes its first millisecond: at time 100,000 with a window of 60,000, an
  // execution created at exactly 40,000 still counts. A window longer than the time itself clamps
  // to 0 instead of wrapping.
  const std::int64_t window_start = TRY(to_sql_int(sat_sub(intent.occurredAtMs, policy.rate_window_ms)));
  // Finished executions count too, whatever their outcome, so completing a call does not free its
  // place in the window.
  const std::uint64_t recent = TRY(count_query(
      db,
      "SELECT COUNT(*) FROM executions WHERE admission_authority_sha256 = ?1 AND tool_name = ?2 AND created_at_ms >= ?3",
      {authority, tool, window_start}));
  if (recent >= policy.rate_limit) return refusal("ledger_rate_limited", "local tool rolling rate limit reached");
  return Refusal();
}

// Writes the execution, its intent event and its claims inside the caller's transaction. An error
// partway is returned without a commit, so no execution is left holding only some of its claims.
Status insert_admission(sqlite::Connection& db, std::span<const LedgerClaim> claims, const LocalToolAuditRecord& intent,
                        const std::string& json) {
  const std::int64_t created = TRY(to_sql_int(intent.occurredAtMs));
  TRY(run(db,
          "INSERT INTO executions (execution_id, invocation_sha256, intent_event_id, authority_sha256,"
          " admission_authority_sha256, tool_name, governance_class, created_at_ms, legacy_identity)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0)",
          {intent.executionId, intent.invocationSha256, intent.eventId, intent.authoritySha256,
           intent.admissionAuthoritySha256, intent.toolName, intent.governanceClass, created}));
  if (auto inserted = detail::insert_event(db, intent, json, created); !inserted) return fail(unavailable(inserted.error()));
  for (const LedgerClaim& claim : claims) {
    const std::int64_t claim_created = TRY(to_sql_int(claim.created_at_ms));
    const std::int64_t retain = TRY(to_sql_int(claim.retain_until_ms));
    // Both stay default-constructed for a claim without a budget. validate_claim has already
    // ensured that they are set together or not at all.
    sqlite::Value budget, limit;
    if (claim.budget_sha256) budget = *claim.budget_sha256;
    // The braces forbid a narrowing conversion, so this compiles only while the limit's type fits
    // entirely in a signed 64-bit integer.
    if (claim.budget_limit) limit = std::int64_t{*claim.budget_limit};
    TRY(run(db,
            "INSERT INTO claims (kind, claim_sha256, execution_id, invocation_sha256, created_at_ms, retain_until_ms,"
            " budget_sha256, budget_limit) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            {std::string(ledger_claim_kind_name(claim.kind)), claim.claim_sha256, claim.execution_id,
             claim.invocation_sha256, claim_created, retain, budget, limit}));
  }
  return {};
}

// Immediate mode takes SQLite's write lock at the start rather than at the first write. Without
// it, two admissions could read the same counts, both find room under a limit and then both
// insert.
Result<sqlite::Transaction> begin_immediate(sqlite::Connection& db) {
  auto tx = sqlite::Transaction::begin(db, sqlite::TxMode::immediate);
  if (!tx) return fail(unavailable(tx.error()));
  return std::move(*tx);
}

}  // namespace

std::string_view outcome_display_name(AuditOutcome outcome) { return kDisplayNames[static_cast<std::size_t>(outcome)]; }

// Hashes the execution id, outcome name, time, error kind and summary code, separated by newlines
// so that neighbouring parts do not run together. The random UUID at the end makes two events with
// otherwise equal fields get different ids, so an id cannot be recomputed from its record.
std::string new_event_id(std::string_view execution_id, AuditOutcome outcome, std::uint64_t at_ms,
                         std::string_view error_kind, std::string_view summary_code) {
  std::string text;
  text.append(execution_id).append("\n").append(outcome_display_name(outcome)).append("\n");
  text.append(std::to_string(at_ms)).append("\n").append(error_kind).append("\n").append(summary_code).append("\n");
  text.append(uuid_v4());
  return sha256_hex(text);
}

// These names are stored in the kind column and used to look claims up again, so renaming one
// would hide existing claims from claim_holder. The query in check_budgets spells out
// request_grant_use literally and has to stay in step. The order follows the enumerators.
std::string_view ledger_claim_kind_name(LedgerClaimKind kind) {
  static constexpr std::array<std::string_view, 4> kNames = {"nonce", "approval", "sequence", "request_grant_use"};
  return kNames[static_cast<std::size_t>(kind)];
}

Status validate_audit_record(const LocalToolAuditRecord& record) {
  TRY(validated_json(record));
  return {};
}

// Reserves an execution in one immediate transaction: look for a replay, advance the clock, prune,
// check budgets and limits, then insert. The replay lookup comes first so that repeating an
// admitted call reports the earlier execution even when the limits are now full. Those early
// returns need no commit because nothing has been written at that point.
Result<AdmissionOutcome> LocalToolLedgerStore::admit_execution(std::span<const LedgerClaim> claims,
                                                               const LocalToolAuditRecord& intent,
                                                               const AdmissionPolicy& policy) const {
  const std::string json = TRY(validated_json(intent));
  // At least one claim is required because the claims are what a later repeat of the call is
  // recognised by.
  if (claims.empty() || intent.outcome != AuditOutcome::intent_persisted)
    return fail(invalid_record("reservation requires claims and an intent receipt"));
  for (const LedgerClaim& claim : claims) TRY(validate_claim(claim, intent));
  TRY(detail::hold_shared_use(config_.path));

  sqlite::Connection db = TRY(open_ledger_connection(config_.path));
  sqlite::Transaction tx = TRY(begin_immediate(db));
  // Approximates the bytes the admission adds: the JSON, 256 per claim and 512 more. A 2,000-byte
  // record with two claims gives 2,000 + 512 + 512 = 3,024. Saturating arithmetic keeps an extreme
  // input from wrapping to a small estimate that would pass the capacity check.
  const std::uint64_t estimate = sat_add(sat_add(json.size(), sat_mul(256, claims.size())), std::uint64_t{512});
  // The first claim found in storage settles the answer. If its execution has a terminal record,
  // that record is returned as the replayed result; if not, the outcome is in doubt and the call
  // is not admitted again.
  for (const LedgerClaim& claim : claims) {
    auto holder = TRY(claim_holder(db, claim));
    if (!holder) continue;
    auto terminal = TRY(detail::read_terminal(db, *holder));
    if (terminal) return AdmissionOutcome{AdmissionState::replayed, std::move(terminal)};
    return AdmissionOutcome{AdmissionState::in_doubt, std::nullopt};
  }
  // Runs before pruning because the intent's time also decides what has expired; a time that is
  // too far behind is rejected before anything is deleted.
  TRY(advance_clock(db, intent.occurredAtMs));
  TRY(ledger_prune(db, intent.occurredAtMs, config_.retention_ms));
  TRY(check_budgets(db, claims));
  if (Refusal refused = TRY(check_limits(db, config_, intent, policy, estimate))) {
    // The clock and the pruning stand even when the call does not.
    if (auto committed = tx.commit(); !committed) return fail(unavailable(committed.error()));
    return fail(std::move(*refused));
  }
  TRY(insert_admission(db, claims, intent, json));
  if (auto committed = tx.commit(); !committed) return fail(unavailable(committed.error()));
  return AdmissionOutcome{AdmissionState::admitted, std::nullopt};
}

// Stores one event, and for a terminal outcome also closes its execution. Both happen in one
// transaction, so a terminal event is never kept without its execution being marked.
Status LocalToolLedgerStore::append_audit_event(const LocalToolAuditRecord& record) const {
  const std::string json = TRY(validated_json(record));
  const std::int64_t occurred = TRY(to_sql_int(record.occurredAtMs));
  const bool terminal = tools::is_terminal_outcome(record.outcome);
  sqlite::Connection db = TRY(open_ledger_connection(config_.path));
  sqlite::Transaction tx = TRY(begin_immediate(db));
  const std::uint64_t estimate = sat_add(json.size(), std::uint64_t{256});
  if (auto room = ledger_capacity_check(db, estimate, terminal, config_.max_bytes, config_.terminal_reserve_bytes);
      !room) {
    // Every call writes a non-terminal record before it can reach admission, the only other
    // place that prunes: without pruning here a ledger full of expired executions would refuse
    // every call for good.
    if (terminal || room.error().kind != "ledger_capacity_exceeded") return fail(room.error());
    TRY(ledger_prune(db, record.occurredAtMs, config_.retention_ms));
    // Measured once more after pruning; if the ledger is still full, this error is returned and
    // the transaction, pruning included, is not committed.
    TRY(ledger_capacity_check(db, estimate, false, config_.max_bytes, config_.terminal_reserve_bytes));
  }
  if (auto inserted = detail::insert_event(db, record, json, occurred); !inserted) {
    // A constraint failure is reported as a duplicate event, so the caller can tell it from
    // storage being unavailable.
    if (inserted.error().primary() == SQLITE_CONSTRAINT) return fail(LedgerError{"already_exists", "audit event already exists"});
    return fail(unavailable(inserted.error()));
  }
  // The event has already been inserted at this point. Returning without a commit takes it back
  // out when there is no open execution to close.
  if (terminal && !TRY(detail::mark_terminal(db, record, occurred)))
    return fail(LedgerError{"already_exists", "terminal receipt is missing an intent or already exists"});
  if (auto committed = tx.commit(); !committed) return fail(unavailable(committed.error()));
  return {};
}

// Opens its own connection and reads without an explicit transaction. An empty result means no
// terminal record was found, the same answer that admit_execution reports as in doubt.
Result<std::optional<LocalToolAuditRecord>> LocalToolLedgerStore::terminal_lookup(std::string_view execution_id) const {
  TRY(check_ledger_key(execution_id));
  sqlite::Connection db = TRY(open_ledger_connection(config_.path));
  return detail::read_terminal(db, execution_id);
}

}  // namespace orrivel::local_tool_ledger
