// The owner's approval of a material proposal under review: the proposal is consumed, the review's
// challenge checked, the account and device re-authenticated with a fresh local tool authority,
// the proposal proved by keyed digests to still match its initiating identity, authority,
// invocation and host facts, and only then the exact call run once through the dispatcher under a
// one-minute exact-action approval minted for it. Every outcome is audited as a step-up event and
// settled in the settled table (material_proposals.h).
//
// On this platform the tenant credential store refuses every request, so the fresh authority ends
// in credential_unavailable and the application's own road stops there; the test tree supplies
// an authority through the seam below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/error.h"
#include "bridge/local_tool_authority.h"
#include "bridge/local_tool_broker/dispatcher.h"
#include "bridge/local_tool_broker/envelope.h"

namespace orrivel::commands {
class CommandRegistry;
}

namespace orrivel::local_tool_broker {

// How long the minted approval, and the execution envelope, stay valid.
inline constexpr std::uint64_t kApprovedExecutionMs = 60'000;

// Errors of the execution, kind / message (besides those passed on unchanged: the authority's,
// the standing grant's, the host pin's "host_integrity_failed", the dispatcher's, and the step-up
// audit's "audit_unavailable", which replaces the step's own result):
//   approval_not_found         / "That material proposal is missing, consumed, or expired."
//   approval_challenge_invalid / "The material approval challenge is missing, expired, or already consumed."
//   approval_binding_invalid   / "The material proposal no longer matches its initiating identity and authority."
//   tool_not_found             / "material tool disappeared" | "schema disappeared"
//   approval_scope_denied      / "This effect is not available through generic material approval."
//   audit_unavailable          / "open durable local tool ledger: " + the ledger error's code
//   approval_failed            / "The consumed exact-action approval did not authorize execution."

// "owner_confirmed_voice", "owner_confirmed_card_always" or "owner_confirmed_composer" for
// "voice", "always" or "composer" (surrounding white space removed, compared exactly), else
// "owner_confirmed_card".
std::string owner_confirmation_kind(std::optional<std::string_view> confirmation);

// Every capability of the catalogue but "runtime:repair" and "tools.authored:approve", sorted.
const std::vector<std::string>& approved_execution_capabilities();

// True when `given` is the stored challenge. Takes the same time whatever the texts hold: the
// length difference and the XOR of every byte up to the longer length (a missing byte counts as
// zero) are folded into one value and tested once.
bool challenge_matches(const std::optional<std::string>& stored, std::string_view given);

// Runs the reviewed call once, at time `now_ms`, under an exact-action approval minted for it:
// a new session, turn of the proposal, sequence 1, a fresh nonce, the definition's schema digest
// and capabilities, expiring 60,000 ms after `now_ms`. Gives the completed-execution object
// {assetId, auditEventId, auditKind, auditSummary, output, status: "completed", toolName}.
Result<nlohmann::ordered_json> execute_material_proposal(const PendingMaterialProposal& entry,
                                                         const local_tool_authority::LocalToolAuthority& authority,
                                                         const StandingGrantHandle& grant, std::uint64_t now_ms);

// The command: consumes the proposal whatever follows; the approval-pending deadline ends with the
// review (at once on success of the challenge; on the failing paths before it only when no other
// review is open). Gives the completed-execution object or the error; every path after the
// proposal was found settles it.
Result<nlohmann::ordered_json> material_approval_execute(std::string_view proposal_id, std::string_view challenge,
                                                         std::optional<std::string_view> confirmation);

// What the execution uses in place of the control plane, the wall clock and the application's
// routing; an empty member keeps the application's own. Only the test tree sets it.
struct MaterialExecutionSeam {
  std::function<Result<local_tool_authority::LocalToolAuthority>()> issue_authority;
  std::function<std::uint64_t()> clock;
  std::shared_ptr<const DispatchRouting> routing;
};
void set_material_execution_seam(MaterialExecutionSeam seam);

// material_approval_list, material_approval_begin, material_approval_deny and
// material_approval_execute; failures answer {kind, message}.
void register_material_proposal_commands(commands::CommandRegistry& registry);

}  // namespace orrivel::local_tool_broker
