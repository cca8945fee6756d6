// The owner's review of material proposals: the process-wide table of proposals waiting for the
// owner, the table where each one's fate is settled, the step-up audit event of every review
// step, and the list, begin and deny commands of the overlay (approval is the execution,
// material_execution.h).
//
// Both tables live in memory behind their own locks, never held together nor across an audit
// write. Opening a review sets the effect gate's approval-pending deadline (two hours), so that
// desktop input, vault and the other gated effects wait while the owner decides. There is one
// deadline for all reviews, material and authored: it is cleared when a review ends only if no
// other pending proposal still holds a live challenge and no authored review is open, so that
// ending one review (or a refused or unknown one) never lifts the pause of another that is still
// open. Only an approved execution lifts it outright, for its own effect to run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_broker/envelope.h"

namespace orrivel::local_tool_broker {

// How long a review pauses the gated effects.
inline constexpr std::uint64_t kReviewPauseMs = 7'200'000;

// Errors of the review commands, kind / message:
//   approval_not_found / "That material proposal is missing or expired."      begin: no entry
//   approval_expired   / "That material proposal expired before review."      begin: it expired
//   audit_unavailable  / "material step-up audit failed: " + the writer's error kind
//   the device identity's error code / its message (the step-up event cannot be keyed)

// ---- The pending table ----

// The producer's side: the proposal waits under its invocationSha256, without a challenge (one
// already there is replaced).
void insert_pending_proposal(PendingMaterialProposal entry);

// Removes and gives the entry of `proposal_id`: it is consumed, no command can act on it again.
std::optional<PendingMaterialProposal> take_pending_proposal(std::string_view proposal_id);

// Sets the approval-pending deadline to 0 unless a pending proposal other than `except` holds a
// challenge that is still live at `now_ms`, or an authored tool's review with an unexpired
// challenge is active (authored_tools/review.h). Decided under the table lock and then the
// authored slot's, so a review that opens meanwhile keeps its pause.
void end_review_pause(std::optional<std::string_view> except, std::uint64_t now_ms);

// ---- The settled table ----

struct ProposalDenied {
  bool operator==(const ProposalDenied&) const = default;
};
// Denied, the JSON result of an execution, or the error the execution ended with.
using SettledOutcome = std::variant<ProposalDenied, nlohmann::ordered_json, ErrorRecord>;

// Creates the entry when absent, replaces its outcome and wakes everyone waiting on it.
void settled_proposals_insert(std::string_view proposal_id, SettledOutcome outcome);
// The producer's side: the outcome settled for the proposal, waiting at most `timeout` for one.
std::optional<SettledOutcome> wait_settled_proposal(std::string_view proposal_id, std::chrono::milliseconds timeout);

// ---- Audit and JSON forms ----

// One "agent.step_up.*" audit event of a review step: severity "warn" for a kind ending in
// "denied", else "info"; summary "Material step-up <reason> for <toolName>"; details sorted by key
// with the principal and device keyed under the ledger privacy key of the proposal's tenant (the
// key is wiped whatever the outcome). Errors: the device identity's, or audit_unavailable.
Status audit_material_step_up(std::string_view kind, const MaterialProposal& proposal, std::string_view reason);

// {kind, message}: how the review commands answer an error.
nlohmann::ordered_json broker_error_json(const ErrorRecord& error);

// The proposal's 18 members in their order, hostFacts sorted (capturedHostFacts is not written).
nlohmann::ordered_json material_proposal_json(const MaterialProposal& proposal);

// ---- The commands ----

// The pending, unexpired proposals (an entry expiring exactly at `now_ms` stays), one item each in
// ascending order of identifier; expired entries are removed silently, neither audited nor
// settled. Each item holds 27 members: proposalId, toolName, actionLabel, summary, the redacted
// arguments, turnId, sequence, expiresAtMs, autoApprovable, then the proposal's own 18 members, so
// that five names occur twice with equal values. Never fails.
nlohmann::ordered_json material_approval_list(std::uint64_t now_ms);

// Opens the review of one proposal: a fresh challenge of 24 random bytes (48 lower-case hex
// digits) replaces any earlier one, valid until the proposal's own expiry; the pause is set to
// two hours from then. Gives {arguments, challenge, expiresAtMs, hostFacts, invocationSha256,
// proposalId, requires: "owner_confirmation", summary, toolName}. A proposal that is not later
// than `now_ms` is removed and audited as expired. When the challenge_issued event cannot be
// written, the pause ends again (unless another review is open) and the challenge stays stored.
Result<nlohmann::ordered_json> material_approval_begin(std::string_view proposal_id, std::uint64_t now_ms);

// Removes the proposal, ends the pause (unless another review is open), and when one was removed
// settles it denied and audits it; gives {denied, proposalId}. A failed audit is returned after
// the removal and the settle, which stay.
Result<nlohmann::ordered_json> material_approval_deny(std::string_view proposal_id, std::uint64_t now_ms);

}  // namespace orrivel::local_tool_broker
