/*
 * Takes a checked tool call through the ledger: the call is reserved before it runs and gets a
 * terminal record afterwards. admit_invocation asks the ledger to close interrupted executions,
 * then submits the replay claims and the intent record in one request, and turns every answer
 * except admitted into an error. dispatch_audit_record builds the records; write_broker_audit
 * appends those other than the intent, which goes in with the claims. The DispatchContext supplies
 * the ledger and the key used for digests, and the ExecutionIdentity ties claims and records to
 * one execution.
 */
#include "bridge/local_tool_broker/admission.h"

#include <cstdio>
#include <limits>

#include "bridge/codec.h"
#include "bridge/text.h"
#include "bridge/tools/action_classes.h"

namespace orrivel::local_tool_broker {
namespace {

constexpr std::uint64_t kClaimRetentionMs = 604'800'000;  // seven days

// Session, turn and grant ids enter records and claims as digests under the context's key, not as
// plain text. Replay detection rests on equal text giving an equal digest, so a change to any text
// passed in here also changes which calls count as repeats.
std::string keyed(const DispatchContext& ctx, std::string_view text) { return tools::keyed_digest(ctx.digestKey.span(), text); }

// The catalog's definition outranks the class stated in the envelope, which counts only when
// definition is null. write_terminal_receipt compares this name with "material", so the choice
// also decides how a failed receipt is reported.
std::string_view governance_of(const InvocationEnvelope& envelope, const tools::ToolDefinition* definition) {
  return tools::governance_class_name(definition ? definition->governance_class : envelope.governanceClass);
}

// Fills what all claims of a call have in common. The budget fields are left alone here;
// admission_claims sets them for a request_grant_use claim.
LedgerClaim base_claim(const ExecutionIdentity& identity, std::uint64_t now_ms, local_tool_ledger::LedgerClaimKind kind,
                       std::string claim_sha256) {
  LedgerClaim c;
  c.claim_sha256 = std::move(claim_sha256);
  c.execution_id = identity.executionId;
  c.invocation_sha256 = identity.invocationSha256;
  c.created_at_ms = now_ms;
  // Retention runs from admission, not from the end of the call: now_ms 1,000 gives 604,801,000.
  c.retain_until_ms = sat_add(now_ms, kClaimRetentionMs);
  c.kind = kind;
  return c;
}

// The values are matched by position, so their order has to follow the fields of AdmissionPolicy;
// two swapped numbers could still compile.
local_tool_ledger::AdmissionPolicy policy_of(const tools::ToolDefinition& definition) {
  return {definition.max_unresolved, definition.window_ms, definition.max_calls};
}

// The refusal a ledger answer gives, with the rejected record written first.
Status refuse(const DispatchContext& ctx, const InvocationEnvelope& envelope, const tools::ToolDefinition& definition,
              const ExecutionIdentity& identity, std::uint64_t now_ms, ErrorRecord refusal) {
  // TRY leaves at once when the record cannot be written, so a refusal reaches the caller only
  // after it was audited. The kind is read here, before the refusal is moved out below.
  TRY(dispatch_rejected_audit(ctx, envelope, &definition, identity, now_ms, refusal.kind));
  return fail(std::move(refusal));
}

// Closing executions left open by ended processes keeps crashes from filling the backlog; it
// cannot be allowed to stop the call itself.
void close_interrupted(const DispatchContext& ctx, const ExecutionIdentity& identity, std::uint64_t now_ms) {
  auto closed = ctx.ledger->close_interrupted_executions(ctx.digestKey.span(), identity.admissionAuthoritySha256, now_ms);
  if (!closed)
    std::fprintf(stderr, "[local-tool-broker] closing interrupted executions failed: %s\n", closed.error().kind.c_str());
}

}  // namespace

std::uint32_t request_use_index(std::uint32_t prior, std::uint32_t sequence, std::uint32_t base) {
  // Uses before this grant sequence plus the steps since its base: prior 3, sequence 7, base 5
  // gives 5. A sequence at or below the base adds nothing, which keeps the unsigned subtraction
  // from wrapping. The sum is taken in 64 bits so that an overflow is seen and held at the 32-bit
  // maximum instead of restarting at a low, already used index.
  const std::uint64_t sum = std::uint64_t{prior} + (sequence > base ? sequence - base : 0);
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

LocalToolAuditRecord dispatch_audit_record(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                           const tools::ToolDefinition* definition, const ExecutionIdentity& identity,
                                           AuditOutcome outcome, std::uint64_t at_ms,
                                           const std::optional<std::string>& output_sha256,
                                           const std::optional<std::string>& error_kind, std::string_view summary_code) {
  LocalToolAuditRecord r;
  r.version = 1;
  r.executionId = identity.executionId;
  r.authoritySha256 = identity.authoritySha256;
  r.admissionAuthoritySha256 = identity.admissionAuthoritySha256;
  r.occurredAtMs = at_ms;
  r.brokerSessionSha256 = keyed(ctx, envelope.brokerSessionId);
  r.turnSha256 = keyed(ctx, envelope.turnId);
  r.sequence = envelope.sequence;
  // Replaced before the cut: the record's JSON replaces ill-formed bytes anyway, and a name cut
  // first would grow past its bound there (one byte becomes three).
  r.toolName = std::string(text::cut_bytes(text::lossy_utf8(envelope.toolName), 128));
  r.governanceClass = std::string(governance_of(envelope, definition));
  // A call without a definition still gets a record, under this general audit kind.
  r.auditKind = definition ? std::string(definition->audit_kind) : std::string("agent.tool.dispatch");
  r.outcome = outcome;
  r.schemaSha256 = std::string(text::cut_bytes(envelope.schemaSha256, 64));
  r.invocationSha256 = identity.invocationSha256;
  r.argsSha256 = identity.argsSha256;
  r.outputSha256 = output_sha256;
  r.approvalSha256 = identity.approvalSha256;
  r.hostIdentitySha256 = identity.hostIdentitySha256;
  // Independent of the request authorization below: a context holding both fills both groups of
  // fields, and one holding neither leaves them as the record initialises them.
  if (ctx.standingGrant) {
    r.authorizationBasis = std::string(grant_basis_name(ctx.standingGrant->record.basis));
    r.standingGrantSha256 = keyed(ctx, ctx.standingGrant->record.grantId);
  }
  if (ctx.requestAuthorization) {
    const RequestGrant& grant = ctx.requestAuthorization->grant;
    r.requestGrantSha256 = keyed(ctx, grant.requestGrantId);
    r.requestIngress = std::string(request_ingress_name(grant.ingress));
    r.requestScopeSha256 = tools::keyed_list_digest(ctx.digestKey.span(), grant.allowedEffectScopes);
    r.requestTargetsSha256 = tools::keyed_list_digest(ctx.digestKey.span(), grant.authorizedTargets);
    r.requestExpiresAtMs = grant.expiresAtMs;
    r.requestUseLimit = grant.useLimit;
    // The same computation as in admission_claims, so the record and the request_grant_use claim
    // name the same use. Change both together.
    r.requestUseIndex = request_use_index(ctx.priorGrantUses, envelope.sequence, ctx.grantSequenceBase);
  }
  // Classified from the envelope's full name, not from the cut r.toolName, since a shortened name
  // could fall into another category.
  r.policyAction = std::string(tools::classify_tool_action(envelope.toolName).category);
  if (error_kind) r.errorKind = std::string(text::cut_bytes(*error_kind, 64));
  r.summaryCode = std::string(summary_code);
  // The event id takes in the outcome, time, cut error kind and summary, so those have to be set
  // first. An absent error kind counts as empty text.
  r.eventId = local_tool_ledger::new_event_id(r.executionId, outcome, at_ms, r.errorKind.value_or(""), r.summaryCode);
  // Last step: the digest is taken over the record, and admit_invocation later checks stored
  // receipts against it. A field set after this line would not be reflected in the digest.
  r.integritySha256 = tools::audit_record_digest(r, ctx.digestKey.span());
  return r;
}

Result<std::string> write_broker_audit(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                       const tools::ToolDefinition* definition, const ExecutionIdentity& identity,
                                       AuditOutcome outcome, std::uint64_t at_ms,
                                       const std::optional<std::string>& output_sha256,
                                       const std::optional<std::string>& error_kind, std::string_view summary_code) {
  const LocalToolAuditRecord record =
      dispatch_audit_record(ctx, envelope, definition, identity, outcome, at_ms, output_sha256, error_kind, summary_code);
  // Capacity exhaustion keeps its own error kind through ledger_refusal, while other append
  // failures become audit_unavailable with the ledger's code in the message.
  if (auto appended = ctx.ledger->append_audit_event(record); !appended) {
    // Full even after the expired executions were pruned: the person must wait for more to age.
    if (appended.error().kind == "ledger_capacity_exceeded") return fail(ledger_refusal(appended.error()));
    return fail("audit_unavailable", "durable local tool audit failed: " + appended.error().kind);
  }
  return record.eventId;
}

Status dispatch_rejected_audit(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                               const tools::ToolDefinition* definition, const ExecutionIdentity& identity,
                               std::uint64_t at_ms, std::string_view error_kind) {
  // The event id is dropped; callers learn only whether the record was written.
  TRY(write_broker_audit(ctx, envelope, definition, identity, AuditOutcome::rejected, at_ms, std::nullopt,
                         std::string(error_kind), "dispatch_rejected"));
  return {};
}

Result<std::string> write_terminal_receipt(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                           const tools::ToolDefinition* definition, const ExecutionIdentity& identity,
                                           AuditOutcome outcome, std::uint64_t at_ms,
                                           const std::optional<std::string>& output_sha256,
                                           const std::optional<std::string>& error_kind, std::string_view summary_code) {
  auto written = write_broker_audit(ctx, envelope, definition, identity, outcome, at_ms, output_sha256, error_kind,
                                    summary_code);
  // By now a material tool may already have changed something, so a lost receipt must not look
  // like an ordinary audit failure that invites a retry. The write error's kind survives in the
  // message only.
  if (!written && governance_of(envelope, definition) == "material")
    return fail("material_outcome_unknown",
                "material action may have completed but its durable receipt failed: " + written.error().kind);
  return written;
}

// Each claim is a digest of what may be used once. The line breaks between the parts keep
// different values from joining into the same text: turn "t1" with sequence 2 and turn "t" with
// sequence 12 would otherwise both end in "t12".
std::vector<LedgerClaim> admission_claims(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                          const ExecutionIdentity& identity,
                                          const std::optional<std::string>& approval_ref, std::uint64_t now_ms) {
  using local_tool_ledger::LedgerClaimKind;
  std::vector<LedgerClaim> claims;
  // Only jobs.create claims a use of the request grant. Other tools under the same authorization
  // show the use index in their audit record but reserve nothing for it.
  if (envelope.toolName == "jobs.create" && ctx.requestAuthorization) {
    const RequestGrant& grant = ctx.requestAuthorization->grant;
    const std::uint32_t use = request_use_index(ctx.priorGrantUses, envelope.sequence, ctx.grantSequenceBase);
    LedgerClaim c = base_claim(identity, now_ms, LedgerClaimKind::request_grant_use,
                               keyed(ctx, grant.requestGrantId + "\n" + std::to_string(use)));
    // The budget is keyed by the root grant while the claim names the request grant, so grants
    // descending from one root share a budget. The limit is the one carried by the current grant.
    c.budget_sha256 = keyed(ctx, grant.rootGrantId);
    c.budget_limit = grant.useLimit;
    claims.push_back(std::move(c));
  }
  // Session and turn are left out on purpose of scope: under one authority the same approval
  // reference gives the same claim in any turn, so it cannot count as new in a later one.
  if (approval_ref)
    claims.push_back(base_claim(identity, now_ms, LedgerClaimKind::approval,
                                keyed(ctx, identity.authoritySha256 + "\n" + *approval_ref)));
  // Binds the position within a turn; sequence 4 in another turn is a different claim.
  claims.push_back(base_claim(identity, now_ms, LedgerClaimKind::sequence,
                              keyed(ctx, identity.authoritySha256 + "\n" + envelope.brokerSessionId + "\n" +
                                             envelope.turnId + "\n" + std::to_string(envelope.sequence))));
  // The turn is absent here, so a nonce repeated in a later turn of the same session still gives
  // the same claim.
  claims.push_back(base_claim(identity, now_ms, LedgerClaimKind::nonce,
                              keyed(ctx, identity.authoritySha256 + "\n" + envelope.brokerSessionId + "\n" + envelope.nonce)));
  return claims;
}

// The ledger's own message is dropped and only its code is read. A code not listed here ends as
// audit_unavailable, so a new ledger code refuses the call until it gets a line of its own.
ErrorRecord ledger_refusal(const ErrorRecord& ledger_error) {
  const std::string& code = ledger_error.kind;
  if (code == "ledger_rate_limited") return {"rate_limited", "local tool rolling rate limit reached"};
  if (code == "ledger_clock_rollback")
    return {"clock_untrusted", "local tool execution is blocked until system time is trustworthy"};
  if (code == "ledger_unresolved_limit")
    return {"execution_backlog_full", "too many local tool executions require terminal receipts"};
  if (code == "ledger_capacity_exceeded") return {"local_tool_capacity_exceeded", "local tool audit capacity is exhausted"};
  if (code == "ledger_reconciliation_required")
    return {"material_reconciliation_required", "an earlier material action requires reconciliation"};
  return {"audit_unavailable", "durable authorization reservation failed"};
}

Status admit_invocation(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                        const tools::ToolDefinition& definition, const ExecutionIdentity& identity,
                        const std::optional<std::string>& approval_ref, std::uint64_t now_ms) {
  // Comes before the admission request so that executions closed here can make room under the
  // tool's unresolved limit.
  close_interrupted(ctx, identity, now_ms);
  const std::vector<LedgerClaim> claims = admission_claims(ctx, envelope, identity, approval_ref, now_ms);
  // Built from the same identity and now_ms as the claims, so the reservation and its intent agree
  // on execution and time.
  const LocalToolAuditRecord intent = dispatch_audit_record(ctx, envelope, &definition, identity, AuditOutcome::intent_persisted,
                                                            now_ms, std::nullopt, std::nullopt, "dispatch_authorized");
  auto answer = ctx.ledger->admit_execution(claims, intent, policy_of(definition));
  // With a full ledger the rejected record may fail to append as well; write_broker_audit maps
  // that to the same local_tool_capacity_exceeded, so the caller sees one kind either way.
  if (!answer) return refuse(ctx, envelope, definition, identity, now_ms, ledger_refusal(answer.error()));
  switch (answer->state) {
    case local_tool_ledger::AdmissionState::admitted: return {};
    case local_tool_ledger::AdmissionState::in_doubt:
      return refuse(ctx, envelope, definition, identity, now_ms,
                    {"execution_in_doubt", "local tool intent exists without a terminal receipt"});
    case local_tool_ledger::AdmissionState::replayed: break;
  }
  // Reached only in the replayed state, where the ledger has to supply the terminal record; the
  // other states have returned above.
  const LocalToolAuditRecord& receipt = *answer->terminal;
  // Checked before the outcome is read, because the choice between the two refusals below rests on
  // the stored receipt.
  if (!tools::audit_record_verifies(receipt, ctx.digestKey.span()))
    return fail("audit_integrity_failed", "durable local tool receipt failed integrity verification");
  // An indeterminate receipt means the earlier effect is unknown, so the caller is told to
  // reconcile rather than that the call was already finished.
  if (receipt.outcome == AuditOutcome::indeterminate)
    return refuse(ctx, envelope, definition, identity, now_ms,
                  {"material_outcome_unknown", "the prior material action remains indeterminate and requires reconciliation"});
  return refuse(ctx, envelope, definition, identity, now_ms,
                {"replay_detected", "local tool invocation already has a terminal receipt"});
}

Result<RollbackScopeIds> validate_rollback_scope_ids(std::string_view tenant_id, std::string_view device_id,
                                                     std::string_view turn_id) {
  // Trimming serves the test alone: " a " passes, counts as 3 bytes and is returned with its
  // spaces. An id of 512 bytes passes, one of 513 does not.
  for (std::string_view id : {tenant_id, device_id, turn_id})
    if (text::trim(id).empty() || id.size() > 512)
      return fail("invalid_args", "rollback tenant, device, and turn identifiers must be non-empty and at most 512 bytes");
  return RollbackScopeIds{std::string(tenant_id), std::string(device_id), std::string(turn_id)};
}

// This and the two functions below keep only the kind of the append error; the prefix tells which
// append failed, since all three share one error kind.
ErrorRecord persist_git_push_facts_error(const ErrorRecord& append_error) {
  return {"audit_unavailable", "persist captured Git push facts: " + append_error.kind};
}
ErrorRecord persist_web_endpoint_facts_error(const ErrorRecord& append_error) {
  return {"audit_unavailable", "persist captured web endpoint facts: " + append_error.kind};
}
ErrorRecord request_grant_consumption_audit_error(const ErrorRecord& append_error) {
  return {"audit_unavailable", "request-grant consumption audit failed: " + append_error.kind};
}

}  // namespace orrivel::local_tool_broker
