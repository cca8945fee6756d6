// The broker's side of the ledger: the audit record of every dispatch event, the durable
// admission of a checked call with its replay claims, terminal receipts, and the mapping of
// ledger answers to broker errors. Errors are ErrorRecords {kind, message}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"
#include "bridge/local_tool_broker/dispatch_context.h"
#include "bridge/local_tool_broker/envelope.h"
#include "bridge/tools/catalog.h"

namespace orrivel::local_tool_broker {

using local_tool_ledger::AuditOutcome;
using local_tool_ledger::LedgerClaim;
using tools::LocalToolAuditRecord;

// The record of one dispatch event, complete with its event id (local_tool_ledger::new_event_id)
// and integrity digest under the context's broker key. toolName is cut to at most 128 bytes and
// errorKind and schemaSha256 to at most 64, never inside a character, so that a record built
// from any call meets the ledger's bounds. Cannot fail.
LocalToolAuditRecord dispatch_audit_record(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                           const tools::ToolDefinition* definition, const ExecutionIdentity& identity,
                                           AuditOutcome outcome, std::uint64_t at_ms,
                                           const std::optional<std::string>& output_sha256,
                                           const std::optional<std::string>& error_kind, std::string_view summary_code);

// Builds the record and appends it through the context's ledger; gives its event id. A failed
// append is {"audit_unavailable", "durable local tool audit failed: " + the ledger code}.
Result<std::string> write_broker_audit(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                       const tools::ToolDefinition* definition, const ExecutionIdentity& identity,
                                       AuditOutcome outcome, std::uint64_t at_ms,
                                       const std::optional<std::string>& output_sha256,
                                       const std::optional<std::string>& error_kind, std::string_view summary_code);

// The rejected record of a refusal: outcome rejected, summary "dispatch_rejected", the refusal's
// kind as errorKind.
Status dispatch_rejected_audit(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                               const tools::ToolDefinition* definition, const ExecutionIdentity& identity,
                               std::uint64_t at_ms, std::string_view error_kind);

// The terminal receipt of a call that reached its executor. When the write fails for a material
// tool the error is {"material_outcome_unknown", "material action may have completed but its
// durable receipt failed: " + the write error's kind}; for other tools the write error itself.
Result<std::string> write_terminal_receipt(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                           const tools::ToolDefinition* definition, const ExecutionIdentity& identity,
                                           AuditOutcome outcome, std::uint64_t at_ms,
                                           const std::optional<std::string>& output_sha256,
                                           const std::optional<std::string>& error_kind, std::string_view summary_code);

// The replay claims of a call, in order: request_grant_use (jobs.create under a request
// authorization, carrying the lineage budget), approval (with an approval reference), sequence,
// nonce. Two to four claims.
std::vector<LedgerClaim> admission_claims(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                                          const ExecutionIdentity& identity,
                                          const std::optional<std::string>& approval_ref, std::uint64_t now_ms);

// The broker's refusal for a ledger error, by its whole code: rate_limited, clock_untrusted,
// execution_backlog_full, local_tool_capacity_exceeded, material_reconciliation_required, or
// {"audit_unavailable", "durable authorization reservation failed"} for every other code.
ErrorRecord ledger_refusal(const ErrorRecord& ledger_error);

// Durable admission of a checked call. Before the process's first admission it has the ledger
// close what ended processes left open (a failure there is reported on stderr and does not stop
// the call). Then it admits the claims and the intent record ("dispatch_authorized") under the
// tool's admission policy. A replay answers replay_detected, or material_outcome_unknown for an
// indeterminate receipt, after verifying the stored receipt's integrity digest
// (audit_integrity_failed, with no rejection record, when it does not verify); an unresolved
// replay answers execution_in_doubt; ledger errors map through ledger_refusal. Every refusal but
// the integrity failure is audited as rejected first; if that audit fails, its error is returned.
Status admit_invocation(const DispatchContext& ctx, const InvocationEnvelope& envelope,
                        const tools::ToolDefinition& definition, const ExecutionIdentity& identity,
                        const std::optional<std::string>& approval_ref, std::uint64_t now_ms);

// The tenant, device and turn ids as the scope of the call's rollback contracts: each non-empty
// after trimming white space and at most 512 bytes untrimmed, else {"invalid_args", "rollback
// tenant, device, and turn identifiers must be non-empty and at most 512 bytes"}.
struct RollbackScopeIds {
  std::string tenant_id;
  std::string device_id;
  std::string turn_id;
};
Result<RollbackScopeIds> validate_rollback_scope_ids(std::string_view tenant_id, std::string_view device_id,
                                                     std::string_view turn_id);

// {"audit_unavailable", prefix + the append error's kind} for the audit-log appends around effects.
ErrorRecord persist_git_push_facts_error(const ErrorRecord& append_error);
ErrorRecord persist_web_endpoint_facts_error(const ErrorRecord& append_error);
ErrorRecord request_grant_consumption_audit_error(const ErrorRecord& append_error);

}  // namespace orrivel::local_tool_broker
