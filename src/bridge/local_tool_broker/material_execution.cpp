/*
 * Carries an owner-approved material call from the approval command to its settled outcome. The
 * command takes the pending entry out of its table, checks the challenge and re-authenticates; it
 * then proves with the fresh authority's key that the entry still matches its recorded digests,
 * loads the standing grant and dispatches the call under an approval minted for it. The order
 * matters, because the effect must come after every check. A process-wide seam, copied under its
 * mutex, can replace the clock, the authority source and the routing.
 */
#include "bridge/local_tool_broker/material_execution.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_broker/asset_ids.h"
#include "bridge/local_tool_broker/material_proposals.h"
#include "bridge/local_tool_host.h"
#include "bridge/local_tool_ledger.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"
#include "bridge/tools/action_classes.h"
#include "bridge/tools/catalog.h"
#include "lib/core/commands.h"

namespace orrivel::local_tool_broker {
namespace {

using OrderedJson = nlohmann::ordered_json;
using local_tool_authority::LocalToolAuthority;

std::mutex g_seam_mutex;
MaterialExecutionSeam g_seam;

// Returns a copy so that the callbacks run outside the lock; a callback that itself set the seam
// would otherwise deadlock on the held mutex.
MaterialExecutionSeam current_seam() {
  std::lock_guard lock(g_seam_mutex);
  return g_seam;
}

std::uint64_t read_clock(const MaterialExecutionSeam& seam) { return seam.clock ? seam.clock() : now_ms(); }

LocalToolAuthority copy_authority(const LocalToolAuthority& a) {
  // The members are filled by position, so the order here has to follow the declaration of
  // LocalToolAuthority. The key goes in as a SecretBytes of its own, built from the span.
  return LocalToolAuthority{a.tenant_id,           a.actor_id,      a.device_id, a.session_assertion_sha256,
                            a.authenticated_at_ms, a.expires_at_ms, SecretBytes(a.ledger_key.span())};
}

// The authority that initiated the proposal, as the proposal recorded it.
LocalToolAuthority initiating_authority(const MaterialProposal& p) {
  // The empty key does not affect authority_digest, since the key is never part of the authority's
  // text and the digest is keyed by a separate argument. The times are the recorded ones, because
  // the fresh authority's different times would give a different digest.
  return LocalToolAuthority{p.tenantId,
                            p.actorId,
                            p.deviceId,
                            p.sessionAssertionSha256,
                            p.authorityAuthenticatedAtMs,
                            p.authorityExpiresAtMs,
                            SecretBytes()};
}

// A refused step: its denied event, then its error (or the event's, when it cannot be written).
ErrorRecord denied(const MaterialProposal& proposal, std::string_view reason, ErrorRecord error) {
  // The event is written first, and a failure to write it replaces the refusal, so the caller then
  // sees the audit error and not `error`.
  if (auto audited = audit_material_step_up("agent.step_up.denied", proposal, reason); !audited)
    return audited.error();
  return error;
}

// The first binding check that fails, in order; none when the proposal still matches.
std::optional<std::string_view> failed_binding(const PendingMaterialProposal& entry, const LocalToolAuthority& fresh,
                                               std::uint64_t t2) {
  const MaterialProposal& p = entry.proposal;
  const auto key = fresh.ledger_key.span();
  // Both ends are exclusive: with expiresAtMs 5000, t2 = 4999 passes and t2 = 5000 is refused.
  // Expiry is tested before the digests, so a stale proposal is reported as expired even when its
  // facts differ too.
  if (t2 >= p.expiresAtMs) return "proposal_expired_after_reauthentication";
  if (t2 >= fresh.expires_at_ms) return "authority_expired_after_reauthentication";
  if (fresh.tenant_id != p.tenantId || fresh.actor_id != p.actorId || fresh.device_id != p.deviceId)
    return "initiating_identity_mismatch";
  // The stored digest is compared with one made under the fresh key, so a ledger key other than
  // the one used at proposal time already fails here, as a facts mismatch.
  if (!host_facts_match(key, p)) return "captured_host_facts_mismatch";
  // Four ties share one reason: the session id held in both records, the initiating authority, the
  // bare identity and the whole call. Changing an argument from 1 to 1.0 is enough to fail the
  // last one, since the texts differ.
  if (entry.invocation.brokerSessionId != p.brokerSessionId ||
      authority_digest(key, initiating_authority(p)) != p.authoritySha256 ||
      identity_digest(key, p.tenantId, p.actorId, p.deviceId) != p.admissionAuthoritySha256 ||
      invocation_envelope_digest(key, entry.invocation) != p.invocationSha256)
    return "initiating_authority_or_invocation_mismatch";
  return std::nullopt;
}

OrderedJson completed_execution_json(const CompletedToolCall& done) {
  const std::optional<std::string> asset = effect_subject(done.toolName, done.output);
  OrderedJson j;
  // ordered_json keeps insertion order, so these assignments fix the order of the answer's text. A
  // call without an effect subject gets a null assetId, not a missing member.
  j["assetId"] = asset ? OrderedJson(*asset) : OrderedJson(nullptr);
  j["auditEventId"] = done.auditEventId;
  j["auditKind"] = done.auditKind;
  j["auditSummary"] = done.auditSummary;
  j["output"] = OrderedJson(done.output);
  j["status"] = "completed";
  j["toolName"] = done.toolName;
  return j;
}

// Steps after the challenge: re-authentication, bindings, grant, the effect and its audit.
Result<OrderedJson> execute_reviewed(const PendingMaterialProposal& entry, const std::string& confirmation_kind,
                                     const MaterialExecutionSeam& seam) {
  const MaterialProposal& p = entry.proposal;
  auto fresh = seam.issue_authority ? seam.issue_authority() : local_tool_authority::issue_local_tool_authority();
  if (!fresh) return fail(denied(p, fresh.error().kind, fresh.error()));

  // Read again because re-authentication takes time: the expiry checks, the grant and the minted
  // approval use this later instant, not the one at which the challenge was checked.
  const std::uint64_t t2 = read_clock(seam);
  if (auto reason = failed_binding(entry, *fresh, t2))
    return fail(denied(p, *reason,
                       {"approval_binding_invalid",
                        "The material proposal no longer matches its initiating identity and authority."}));

  auto grant = TRY(load_verified_standing_grant(fresh->tenant_id, t2));
  // Written before the effect, and TRY returns on failure, so the effect does not start unless the
  // satisfied event is on record.
  TRY(audit_material_step_up("agent.step_up.satisfied", p, confirmation_kind));

  auto result = execute_material_proposal(entry, *fresh, grant, t2);
  if (!result) return fail(denied(p, result.error().kind, result.error()));
  // The effect has run by now. If this event cannot be written, its error is returned in place of
  // the result, so an error from this function does not prove that nothing was done.
  TRY(audit_material_step_up("agent.step_up.consumed", p, "effect_completed"));
  return result;
}

}  // namespace

std::string owner_confirmation_kind(std::optional<std::string_view> confirmation) {
  // An absent text becomes an empty one and so ends in the card answer, as does an unknown or
  // differently cased one: "Voice" gives owner_confirmed_card.
  const std::string_view given = confirmation ? text::trim(*confirmation) : std::string_view();
  if (given == "voice") return "owner_confirmed_voice";
  if (given == "always") return "owner_confirmed_card_always";
  if (given == "composer") return "owner_confirmed_composer";
  return "owner_confirmed_card";
}

const std::vector<std::string>& approved_execution_capabilities() {
  // Built and sorted once, on the first call, under the language's thread-safe initialisation of
  // local statics. The sort lets the names below stand in whatever order is handy.
  static const std::vector<std::string> capabilities = [] {
    std::vector<std::string> names{
        "runtime:read",   "time:read",       "telegram:read",         "telegram:write",
        "channels:read",  "channels:write",  "librarian:read",        "attachments:read",
        "web:read",       "mail:read",       "calendar:read",         "jobs:read",
        "jobs:write",     "librarian:write", "mail:write",            "calendar:write",
        "screen:read",    "mcp:read",        "mcp:write",             "memory:read",
        "memory:write",   "skills:read",     "skills:write",          "tools.authored:read",
        "tools.authored:write", "tools.authored:execute", "agents:run", "agents:read",
        "agents:write",   "toolchains:read", "image:write",           "vault:read",
        "vault:write",    "vault:read-secret", "cursor:read",         "cursor:write",
        "keyboard:write", "apps:read",       "apps:write",            "browser:write",
        "browser:read",   "browser:automate", "files:read",           "files:write",
        "shell:execute",  "git:read",        "git:write",             "git:push",
        "git:rewrite",    "security:rotate-device"};
    std::sort(names.begin(), names.end());
    return names;
  }();
  return capabilities;
}

bool challenge_matches(const std::optional<std::string>& stored, std::string_view given) {
  if (!stored) return false;
  const std::string_view want = *stored;
  const std::size_t longer = std::max(want.size(), given.size());
  // Starts with the length difference, which the bytes alone can miss: "ab" against "ab" plus a
  // zero byte folds to 0, but 2 ^ 3 = 1 keeps the result non-zero.
  std::size_t diff = want.size() ^ given.size();
  // volatile makes each round's write take place, so the compiler cannot end the loop early once a
  // difference is known.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < longer; ++i) {
    const unsigned char a = i < want.size() ? static_cast<unsigned char>(want[i]) : 0;
    const unsigned char b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    acc = static_cast<unsigned char>(acc | (a ^ b));
  }
  diff |= acc;
  return diff == 0;
}

Result<OrderedJson> execute_material_proposal(const PendingMaterialProposal& entry, const LocalToolAuthority& authority,
                                              const StandingGrantHandle& grant, std::uint64_t now) {
  const MaterialProposal& p = entry.proposal;
  const tools::ToolDefinition* def = tools::find_local_tool(p.toolName);
  if (!def) return fail("tool_not_found", "material tool disappeared");
  // Class and eligibility are separate tests, and a tool failing either is refused before an
  // approval is minted or the ledger opened.
  if (def->governance_class != tools::GovernanceClass::material || !tools::material_approval_eligible(p.toolName))
    return fail("approval_scope_denied", "This effect is not available through generic material approval.");

  // These values go into the envelope, the approval and the context alike, which is how the three
  // refer to one and the same run.
  const std::string session = "material-" + uuid_v4();
  const std::string reference = "step-up-" + uuid_v4();
  const std::string nonce = "material-" + uuid_v4_simple();
  const std::uint64_t deadline = sat_add(now, kApprovedExecutionMs);

  // Starting from the reviewed invocation keeps its contractVersion, toolName and args, while the
  // session, schema digest, capabilities, nonce and expiry are replaced for this run.
  InvocationEnvelope envelope = entry.invocation;
  envelope.brokerSessionId = session;
  envelope.turnId = p.turnId;
  envelope.sequence = 1;
  def = tools::find_local_tool(p.toolName);
  if (!def) return fail("tool_not_found", "schema disappeared");
  envelope.schemaSha256 = sha256_hex(def->input_schema);
  envelope.governanceClass = tools::GovernanceClass::material;
  envelope.requiredCapabilities.clear();
  for (auto c : def->required_capabilities()) envelope.requiredCapabilities.emplace_back(c);
  envelope.nonce = nonce;
  envelope.expiresAtMs = deadline;
  envelope.approvalRef = reference;

  const auto key = authority.ledger_key.span();
  ExactActionApproval approval;
  approval.approvalId = reference;
  approval.authoritySha256 = authority_digest(key, authority);
  approval.brokerSessionId = session;
  approval.turnId = envelope.turnId;
  approval.toolName = envelope.toolName;
  approval.schemaSha256 = envelope.schemaSha256;
  // Taken once the envelope is final: changing a digested field later would leave the approval
  // naming another call. Only approvalRef is exempt, because the digest is made with it cleared.
  approval.invocationSha256 = invocation_envelope_digest(key, envelope);
  approval.argsSha256 = json_value_digest(key, envelope.args);
  approval.nonce = nonce;
  approval.requiredCapabilities = envelope.requiredCapabilities;
  approval.confirmationMethod = "owner_confirmation";
  approval.issuedAtMs = now;
  approval.expiresAtMs = deadline;
  approval.sequence = 1;

  // The ledger is opened and the host pinned ahead of the dispatch, so a failure of either returns
  // with the effect not started.
  auto ledger = local_tool_ledger::open_local_tool_ledger();
  if (!ledger) return fail("audit_unavailable", "open durable local tool ledger: " + ledger.error().kind);
  auto pin = TRY(local_tool_host::pin_host_read_only(local_tool_host::host_attestor()));

  DispatchContext ctx;
  ctx.standingGrant = StandingGrantHandle{grant.record, {}};
  ctx.authority = copy_authority(authority);
  ctx.hostPin = std::move(pin);
  ctx.ledger = std::make_shared<local_tool_ledger::LocalToolLedgerStore>(std::move(*ledger));
  ctx.digestKey = SecretBytes(key);
  ctx.brokerSessionId = session;
  ctx.turnId = p.turnId;
  ctx.capturedHostFacts = p.capturedHostFacts;
  ctx.grantedCapabilities = approved_execution_capabilities();
  // The map key is the reference that the envelope carries in approvalRef. `approval` is moved
  // from here and must not be read afterwards.
  ctx.approvals.emplace(reference, std::move(approval));
  ctx.expectedSequence = 1;
  ctx.routing = current_seam().routing;

  DispatchOutcome outcome = dispatch_local_tool(ctx, envelope, now);
  if (auto* error = std::get_if<ErrorRecord>(&outcome)) return fail(std::move(*error));
  // A proposal as outcome means the dispatcher asked for approval again and did not run the call.
  // Ruling it out here also matters for std::get below, which throws when the variant holds
  // another alternative.
  if (std::holds_alternative<MaterialProposal>(outcome))
    return fail("approval_failed", "The consumed exact-action approval did not authorize execution.");
  return completed_execution_json(std::get<CompletedToolCall>(outcome));
}

Result<OrderedJson> material_approval_execute(std::string_view proposal_id, std::string_view challenge,
                                              std::optional<std::string_view> confirmation) {
  const MaterialExecutionSeam seam = current_seam();
  const std::uint64_t t1 = read_clock(seam);
  // The entry is removed under the table lock, so of two simultaneous calls with one id only one
  // goes on and the other gets approval_not_found. A wrong challenge therefore uses the proposal
  // up too.
  auto entry = take_pending_proposal(proposal_id);
  if (!entry) {
    end_review_pause(std::nullopt, t1);
    return fail("approval_not_found", "That material proposal is missing, consumed, or expired.");
  }

  std::optional<std::string_view> refused;
  // An entry whose review never began has challengeExpiresAtMs 0, so it is refused here as
  // challenge_expired before its absent challenge is compared.
  if (t1 >= entry->challengeExpiresAtMs) refused = "challenge_expired";
  else if (!challenge_matches(entry->challenge, challenge)) refused = "challenge_invalid_or_consumed";
  if (refused) {
    // Settled ahead of the audit so that a waiter gets its answer even when the event cannot be
    // written. The audit's status is held back until the pause has been dealt with.
    settled_proposals_insert(proposal_id, ErrorRecord{"approval_challenge_invalid",
                                                      "The approval challenge was missing, expired, or already consumed."});
    auto audited = audit_material_step_up("agent.step_up.denied", entry->proposal, *refused);
    end_review_pause(std::nullopt, read_clock(seam));
    if (!audited) return fail(audited.error());
    return fail("approval_challenge_invalid", "The material approval challenge is missing, expired, or already consumed.");
  }

  const std::string kind = owner_confirmation_kind(confirmation);
  // The review is over, and the approved effect must not meet its own pause.
  set_approval_pending_until(0);

  auto result = execute_reviewed(*entry, kind, seam);
  // Success and error are both settled, which wakes whoever waits on this id.
  settled_proposals_insert(proposal_id, result ? SettledOutcome{*result} : SettledOutcome{result.error()});
  return result;
}

void set_material_execution_seam(MaterialExecutionSeam seam) {
  // An execution under way keeps its own copy of the clock and authority source, but reads the
  // routing anew just before it dispatches.
  std::lock_guard lock(g_seam_mutex);
  g_seam = std::move(seam);
}

void register_material_proposal_commands(commands::CommandRegistry& registry) {
  using commands::ArgType;
  using commands::Answer;
  // The view points into `args` and holds only as long as `args` does. The const operator[]
  // requires the key to be present, and get_ref throws when the value is not a string, so optional
  // arguments need a test first.
  auto text = [](const nlohmann::json& args, const char* key) -> std::string_view {
    return args[key].get_ref<const std::string&>();
  };
  registry.add({"material_approval_list", {}, [](const nlohmann::json&, const commands::CommandContext&) {
                  return commands::CommandResult(material_approval_list(now_ms()));
                }});
  registry.add({"material_approval_begin",
                {{"proposalId", ArgType::string}},
                [text](const nlohmann::json& args, const commands::CommandContext&) -> Result<Answer> {
                  return material_approval_begin(text(args, "proposalId"), now_ms());
                }});
  registry.add({"material_approval_deny",
                {{"proposalId", ArgType::string}},
                [text](const nlohmann::json& args, const commands::CommandContext&) -> Result<Answer> {
                  return material_approval_deny(text(args, "proposalId"), now_ms());
                }});
  registry.add({"material_approval_execute",
                {{"proposalId", ArgType::string}, {"challenge", ArgType::string}, {"confirmation", ArgType::string, true}},
                [text](const nlohmann::json& args, const commands::CommandContext&) -> Result<Answer> {
                  std::optional<std::string_view> confirmation;
                  // An absent or null confirmation stays nullopt, which is recorded as the plain
                  // card answer.
                  if (args.contains("confirmation") && args["confirmation"].is_string())
                    confirmation = text(args, "confirmation");
                  return material_approval_execute(text(args, "proposalId"), text(args, "challenge"), confirmation);
                }});
}

}  // namespace orrivel::local_tool_broker
