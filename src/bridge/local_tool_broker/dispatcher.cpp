/*
 * Runs one tool call through a fixed pipeline and returns a completed result, a proposal for the
 * owner to approve, or an error. The first half, Dispatch::run, computes the call's digests,
 * records the attempt, tests authority, envelope, contract, capabilities, arguments and policy,
 * takes a cancellation lease and binds host facts. Durable admission then separates it from
 * Dispatch::after_admission, where the effect runs and its output is checked, or rolled back when
 * it cannot be accepted. The digests in the shared identity are updated along the way, so later
 * ledger records carry the facts bound by then. The order of the steps is part of the contract:
 * records are written before the effects they announce, and the lease is tested again around each
 * point of no return.
 */
#include "bridge/local_tool_broker/dispatcher.h"

#include <algorithm>
#include <array>
#include <limits>

#include "bridge/clock.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/approval_match.h"
#include "bridge/local_tool_broker/dispatch_checks.h"
#include "bridge/local_tool_broker/output_envelope.h"
#include "bridge/local_tool_broker/request_grant_validation.h"
#include "bridge/local_tool_broker/results.h"
#include "bridge/local_tool_broker/routing.h"
#include "bridge/operator_authorization/rotation_records.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"
#include "bridge/tools/action_classes.h"
#include "bridge/tools/audit_record.h"
#include "bridge/tools/rejection.h"
#include "bridge/tools/validation.h"

namespace orrivel::local_tool_broker {
namespace {

using tools::GovernanceClass;
using tools::ToolDefinition;

// Both lifetimes are five minutes in milliseconds. The first limits the span between
// authentication and expiry, the second how far ahead of now an envelope may expire.
constexpr std::uint64_t kMaxAuthorityLifetimeMs = 300'000;
constexpr std::uint64_t kMaxEnvelopeLifetimeMs = 300'000;
// Two hours, counted from the dispatch time. A proposal has to wait for a person, so it may
// outlive the envelope that produced it.
constexpr std::uint64_t kProposalWindowMs = 7'200'000;
// 256 KiB, measured on the compact JSON text of the output.
constexpr std::size_t kOutputCapBytes = 262'144;

// Subtracting b from the maximum cannot wrap, whereas a + b could. A clock near the top of the
// range therefore gives the maximum as limit and not a small wrapped number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool bytes_between(std::string_view s, std::size_t lo, std::size_t hi) { return s.size() >= lo && s.size() <= hi; }

// Accepts either case for the session assertion digest. The schema digest comparison in run is an
// exact text match instead.
bool is_hex64_any_case(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Expiry must be later than authentication before the two are subtracted, otherwise the unsigned
// difference would wrap. Authenticated at 1,000 and expiring at 301,000 is exactly the permitted
// 300,000; 301,001 is refused. The moment of expiry itself still counts as fresh.
bool authority_fresh(const LocalToolAuthority& a, std::uint64_t now_ms) {
  return bytes_between(a.tenant_id, 1, 200) && bytes_between(a.actor_id, 1, 200) &&
         bytes_between(a.device_id, 1, 200) && is_hex64_any_case(a.session_assertion_sha256) &&
         a.authenticated_at_ms <= now_ms && a.authenticated_at_ms < a.expires_at_ms &&
         a.expires_at_ms - a.authenticated_at_ms <= kMaxAuthorityLifetimeMs && now_ms <= a.expires_at_ms;
}

bool nonce_well_formed(std::string_view nonce) {
  return bytes_between(nonce, 32, 128) && std::all_of(nonce.begin(), nonce.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
         });
}

bool envelope_well_formed(const DispatchContext& ctx, const InvocationEnvelope& e, std::uint64_t now_ms) {
  // Sequence 0 is refused by itself because the expected sequence in a context defaults to 0; a
  // context that was not filled in would otherwise match an envelope that was not filled in
  // either.
  if (e.sequence == 0 || e.sequence != ctx.expectedSequence) return false;
  if (!bytes_between(e.brokerSessionId, 1, 128) || !bytes_between(e.turnId, 1, 128) ||
      !bytes_between(e.toolName, 1, 128))
    return false;
  if (e.requiredCapabilities.size() > 16) return false;
  for (const auto& c : e.requiredCapabilities)
    if (!bytes_between(c, 1, 64)) return false;
  if (!nonce_well_formed(e.nonce)) return false;
  // The expiry is bounded on both sides: already passed is refused, and so is more than five
  // minutes ahead. With now at 1,000,000 the accepted range is 1,000,000 to 1,300,000, both ends
  // included.
  return now_ms <= e.expiresAtMs && e.expiresAtMs <= saturating_add(now_ms, kMaxEnvelopeLifetimeMs);
}

// Writes the length as eight bytes, highest first, before the item, so that neighbouring fields
// cannot run together: "ab" then "c" and "a" then "bc" give different bytes. A three-byte item
// starts with seven zero bytes and a 3.
void put_length_prefixed(std::string& out, std::string_view item) {
  const std::uint64_t n = item.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(item);
}

// std::to_string has no overload for 128-bit integers. Digits come out lowest first, so 120 is
// built as "021" and then reversed; zero needs its own case because the loop would leave the text
// empty.
std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

ExecutionIdentity compute_identity(const DispatchContext& ctx, const InvocationEnvelope& e) {
  const auto key = ctx.digestKey.span();
  ExecutionIdentity id;
  id.authoritySha256 = authority_digest(key, ctx.authority);
  id.admissionAuthoritySha256 =
      identity_digest(key, ctx.authority.tenant_id, ctx.authority.actor_id, ctx.authority.device_id);
  id.invocationSha256 = invocation_envelope_digest(key, e);
  id.argsSha256 = json_value_digest(key, e.args);
  // Derived from the authority, session and invocation digests and not drawn at random, so the
  // same envelope under the same authority and session gives the same execution id again.
  id.executionId = sha256_hex(id.authoritySha256 + "\n" + e.brokerSessionId + "\n" + id.invocationSha256);
  if (e.approvalRef) id.approvalSha256 = tools::keyed_digest(key, *e.approvalRef);
  // A starting value. Credential binding, material facts, a routine preflight and output
  // references can each replace it later, and a record carries whatever value stands when it is
  // written.
  id.hostIdentitySha256 = host_identity_digest(ctx.hostPin.identity);
  return id;
}

// Turns "agent.policy.denied" into "denied" for the event summary; a kind without a dot is
// returned whole.
std::string_view last_dot_part(std::string_view kind) {
  auto at = kind.rfind('.');
  return at == std::string_view::npos ? kind : kind.substr(at + 1);
}

std::string first_characters(std::string_view text, std::size_t limit) {
  return std::string(text::cut_scalars(text, limit));
}

// The "agent.policy.*" event of a call that reached the policy stage; best effort.
void append_policy_event(const DispatchContext& ctx, const InvocationEnvelope& e, const ToolDefinition& def,
                         const tools::ActionClassification& action, const std::optional<ErrorRecord>& denial) {
  const auto key = ctx.digestKey.span();
  AuditEvent event;
  // A denial is tested first, so a material call that policy refused is logged as denied and not
  // as waiting for approval.
  if (denial) {
    event.kind = "agent.policy.denied";
    event.severity = "warn";
  } else if (action.material_class) {
    // Says that the standing policy let the call through but an approval of this exact action is
    // still needed; the approval itself is looked at later in run.
    event.kind = "agent.policy.step_up_required";
    event.severity = "info";
  } else {
    event.kind = "agent.policy.allowed";
    event.severity = "info";
  }
  event.summary = "Policy " + std::string(last_dot_part(event.kind)) + " for " + e.toolName;
  event.surface = "authorization";
  event.tenantId = ctx.authority.tenant_id;
  std::string reason = denial ? first_characters(denial->kind, 64)
                       : action.material_class ? std::string(tools::material_action_class_name(*action.material_class))
                                               : std::string("authorized");
  nlohmann::json grant_digest = nullptr;
  // The request grant id goes into the event as a keyed digest, as do the turn and the session.
  // Without an owner request the field is present with the value null.
  if (ctx.requestAuthorization) grant_digest = tools::keyed_digest(key, ctx.requestAuthorization->requestGrantId);
  event.details = {
      {"toolName", e.toolName},
      {"actionClass", std::string(action.category)},
      {"requirement", action.material_class ? "exact_action_step_up" : "standing_grant"},
      {"governanceClass", std::string(tools::governance_class_name(def.governance_class))},
      {"reason", reason},
      {"turnSha256", tools::keyed_digest(key, e.turnId)},
      {"brokerSessionSha256", tools::keyed_digest(key, e.brokerSessionId)},
      {"sequence", e.sequence},
      {"requestGrantSha256", grant_digest},
  };
  (void)audit_log_append(std::move(event));
}

// The standing grant and policy stage; none when the call may go on. A desktop input call that
// passes leaves the surface it was vetted against in `prepared`, a jobs.create call under an
// owner request the grant as validated in `owner_grant`.
std::optional<ErrorRecord> policy_stage(const DispatchContext& ctx, const InvocationEnvelope& e,
                                        const tools::ActionClassification& action, PreparedRecord& prepared,
                                        std::optional<ValidatedRequestGrant>& owner_grant) {
  // Reached for calls outside the diagnostic_read category, so reads of that category work without
  // a standing grant.
  if (!ctx.standingGrant)
    return ErrorRecord{"standing_authorization_required",
                       "Full computer control is disabled. Re-enable the installed operator mandate to run effects."};
  const std::uint64_t clock = now_ms();
  // The grant in the context was verified when the session opened. It is loaded again here because
  // it may have been revoked or replaced since, and the id and generation must both still be the
  // same.
  auto loaded = load_verified_standing_grant(ctx.standingGrant->record.tenantId, clock);
  if (!loaded) return loaded.error();
  if (loaded->record.grantId != ctx.standingGrant->record.grantId ||
      loaded->record.generation != ctx.standingGrant->record.generation)
    return ErrorRecord{"standing_grant_stale", "The standing operator grant changed before this effect."};
  if (e.toolName == "jobs.create" && ctx.requestAuthorization) {
    const auto& ra = *ctx.requestAuthorization;
    // The same use index as the claim, the consumption event and the job executor.
    const std::uint32_t use = request_use_index(ctx.priorGrantUses, e.sequence, ctx.grantSequenceBase);
    auto validated = validate_request_grant(ra.grant, *loaded, ra.ownerPrincipal, ra.bindingGeneration, e.turnId,
                                            ra.jobId, ra.sourceMessageSha256, use, clock);
    if (!validated) return validated.error();
    if (auto fresh = check_request_binding_fresh(*validated, loaded->record.grantId); !fresh) return fresh.error();
    // Stored after both the validation and the freshness check have passed, so the executor
    // receives the grant in its validated form.
    owner_grant = std::move(*validated);
  }
  const auto& scopes = loaded->record.scopes;
  // The grant's scopes come in no promised order, and the lookup below is a binary search.
  std::vector<std::string> sorted(scopes.begin(), scopes.end());
  std::sort(sorted.begin(), sorted.end());
  if (!sorted_name_contains(sorted, "routine.local"))
    return ErrorRecord{"standing_authorization_required",
                       "The standing operator grant does not include routine local work."};
  // Not null here: run has already refused a tool without a definition.
  const ToolDefinition* def = tools::find_local_tool(e.toolName);
  if (action.material_class) {
    // The action class and the governance class are looked up separately. If they disagree, a
    // high-risk action could go on without the approval step, which depends on the governance
    // class, so the mismatch is refused.
    if (def->governance_class != GovernanceClass::material)
      return host_check_failure("governance_class_mismatch", e.toolName + " is high risk but is not registered as material");
  } else if (auto policy = routine_effect_policy(e.toolName, e.args, static_cast<std::int64_t>(now_ms() / 1000));
             !policy) {
    return policy.error();
  } else if (*policy) {
    // The outer dereference opens the result and the inner one the optional surface, which travels
    // to the executor for comparison at the moment of input. A tool without a surface leaves the
    // record untouched.
    prepared = std::move(**policy);
  }
  return std::nullopt;
}

// Absent, not text and arguments that are not an object all give none, so callers need no type
// checks of their own.
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// These tools get validated scope ids before the effect, which are handed both to the executor and
// to roll_back if the effect has to be undone.
bool is_rollback_tool(std::string_view tool) {
  static constexpr std::array tools{"files.write",     "files.edit",       "files.move",       "files.copy",
                                    "documents.write", "documents.append", "documents.replace"};
  return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

// One call through the pipeline; the lease, when taken, lives in this frame and is released when
// the call returns on any path.
class Dispatch {
 public:
  // Keeps references to the context and envelope, so both must outlive the object. Without a
  // routing in the context, the application's own is used.
  Dispatch(const DispatchContext& ctx, const InvocationEnvelope& e, std::uint64_t now)
      : ctx_(ctx), e_(e), now_(now), routing_(ctx.routing ? ctx.routing : host_routing()) {}

  DispatchOutcome run();

 private:
  // For refusals before admission. If the rejection record cannot be written, that failure is
  // returned in place of the original error, so a caller does not see a refusal that left no
  // trace. It also works with a null definition, for unknown tools.
  DispatchOutcome reject(ErrorRecord error) {
    if (auto s = dispatch_rejected_audit(ctx_, e_, def_, id_, now_, error.kind); !s) return s.error();
    return error;
  }
  // Without a lease there is nothing to cancel: a diagnostic read takes none and therefore passes
  // the later lease tests.
  std::optional<LeaseCancelReason> stale() const { return lease_ ? lease_cancel_reason(*lease_) : std::nullopt; }
  // Dereferences the definition, so it may be called only after run has found one.
  bool material() const { return def_->governance_class == GovernanceClass::material; }
  // Uses the identity as it stands at that moment, including replacements made since admission.
  Result<std::string> receipt(AuditOutcome outcome, const std::optional<std::string>& output_sha256,
                              const std::optional<std::string>& error_kind, std::string_view summary_code) {
    return write_terminal_receipt(ctx_, e_, def_, id_, outcome, now_, output_sha256, error_kind, summary_code);
  }
  // An exit after admission: the terminal receipt goes first, so that the ledger's backlog holds
  // only calls really running. A failed receipt write is returned in place of the error unless
  // `error_wins`; the ledger's closing of crashed executions settles such an execution later.
  ErrorRecord end_with(ErrorRecord error, AuditOutcome outcome, std::string_view summary_code,
                       const std::optional<std::string>& output_sha256 = std::nullopt, bool error_wins = false) {
    auto written = receipt(outcome, output_sha256, error.kind, summary_code);
    if (!written && !error_wins) return written.error();
    return error;
  }
  std::string output_digest(const nlohmann::json& output) const {
    return json_value_digest(ctx_.digestKey.span(), output);
  }
  DispatchOutcome after_admission();

  const DispatchContext& ctx_;
  const InvocationEnvelope& e_;
  // Taken once, so the freshness tests, the approval match, the records and the budget share one
  // instant. The policy stage reads the clock itself, because it judges the grant as of that
  // moment.
  const std::uint64_t now_;
  std::shared_ptr<const DispatchRouting> routing_;
  const ToolDefinition* def_ = nullptr;
  tools::ActionClassification action_{};
  ExecutionIdentity id_;
  std::optional<OutboundLease> lease_;
  std::optional<HostFacts> facts_;
  std::optional<AuditEvent> bound_facts_event_;
  std::optional<git_tools::RoutinePushFacts> push_facts_;
  // First filled by the policy stage with a vetted surface, then possibly replaced by the routine
  // preflight; the executor receives whichever came last.
  PreparedRecord prepared_;
  std::optional<ValidatedRequestGrant> owner_grant_;
};

DispatchOutcome Dispatch::run() {
  // 1. The call's digests, once.
  id_ = compute_identity(ctx_, e_);

  // 2-3. Definition, action class and the attempted record, before the authority is looked at.
  def_ = tools::find_local_tool(e_.toolName);
  if (!def_) {
    // An unknown tool still gets its attempted record, with no definition attached, before it is
    // refused. If that record cannot be written, the write error is returned and no rejection is
    // recorded.
    auto attempted = write_broker_audit(ctx_, e_, nullptr, id_, AuditOutcome::attempted, now_, std::nullopt,
                                        std::nullopt, "dispatch_attempted");
    if (!attempted) return attempted.error();
    return reject({"tool_not_found", "unknown local tool"});
  }
  action_ = tools::classify_tool_action(e_.toolName);
  if (auto attempted = write_broker_audit(ctx_, e_, def_, id_, AuditOutcome::attempted, now_, std::nullopt,
                                          std::nullopt, "dispatch_attempted");
      !attempted)
    return attempted.error();

  // 4. Authority freshness.
  if (!authority_fresh(ctx_.authority, now_))
    return reject({"authority_invalid", "local tool authority is missing, stale, or malformed"});

  // 5. Device rotation: nothing runs while one is pending, and everything else stops with it.
  if (rotation_pending()) {
    engage_halt(HaltCause::dispatcher);
    return reject({"security_rotation_required",
                   "all local tool dispatch remains disabled until trusted device rotation recovery commits"});
  }

  // 6-8. The envelope's contract version, scope, shape and freshness.
  if (e_.contractVersion != 1)
    return reject(host_check_failure("contract_version_mismatch",
                                     "the invocation was built for another local tool contract version"));
  if (e_.brokerSessionId != ctx_.brokerSessionId || e_.turnId != ctx_.turnId)
    return reject(host_check_failure("scope_mismatch",
                                     "the invocation names a session or turn other than the one this broker is bound to"));
  if (!envelope_well_formed(ctx_, e_, now_))
    return reject(host_check_failure("invalid_envelope",
                                     "the invocation envelope the host built is malformed, out of sequence, or expired"));

  // 9. Contract: the schema digest in lower case and the governance class.
  if (sha256_hex(def_->input_schema) != e_.schemaSha256 || e_.governanceClass != def_->governance_class)
    return reject(host_check_failure("contract_mismatch",
                                     "the invocation's schema digest or governance class does not match the host's own "
                                     "definition"));

  // 10. Capabilities: exactly the definition's, listed once each, and granted to the session.
  {
    // Both lists are sorted and reduced to unique names so that they compare as sets.
    std::vector<std::string> needed(def_->required_capabilities().begin(), def_->required_capabilities().end());
    std::sort(needed.begin(), needed.end());
    needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
    std::vector<std::string> listed = e_.requiredCapabilities;
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    // The size comparison catches repeats that the reduction hid: for a definition needing "a", an
    // envelope listing "a","a" reduces to the same set, but 1 differs from 2 and the call is
    // refused. The session's own grants are tested last.
    if (!same_string_set(needed, listed) || listed.size() != e_.requiredCapabilities.size() ||
        !capabilities_granted(needed, ctx_.grantedCapabilities))
      return reject({"capability_denied", "required local tool capability is not granted"});
  }

  // 11-13. Arguments, path arguments, standing grant and policy; the first error is held.
  std::optional<ErrorRecord> held;
  // An error is held, not returned, because a policy denial must be logged as a policy event
  // before the refusal. A call that already failed on its arguments or paths skips the policy
  // stage and leaves no such event.
  if (auto valid = tools::validate_local_tool_args(e_.args, e_.toolName); !valid) held = valid.error();
  if (!held)
    if (auto paths = check_path_arguments(e_.toolName, e_.args, e_.toolName); !paths) held = paths.error();
  // Diagnostic reads need no standing grant, so they skip both the policy stage and its event.
  if (!held && action_.category != "diagnostic_read") {
    held = policy_stage(ctx_, e_, action_, prepared_, owner_grant_);
    append_policy_event(ctx_, e_, *def_, action_, held);
  }

  // 14. Refusal point.
  if (held) {
    // The kind stays invalid_args; the message is replaced by the one from the check against the
    // tool's schema.
    if (held->kind == "invalid_args") held->message = tools::check_args_against_schema(*def_, e_.args);
    return reject(std::move(*held));
  }

  // 15. Credential provenance.
  if (ctx_.requestAuthorization && ctx_.ownerSourceText) {
    // The comparison needs both an owner request and the text of the owner's message. A tool
    // without credential arguments gives an empty list and passes.
    auto credentials = credential_arguments(e_.toolName, e_.args);
    if (credential_missing_from_source(credentials, *ctx_.ownerSourceText))
      return reject({"credential_provenance_unverified",
                     "credential bytes must be present exactly in the authenticated owner source"});
    if (!credentials.empty()) {
      const auto key = ctx_.digestKey.span();
      // Digests and not the credential texts go into the binding, so the texts themselves are not
      // passed to that function.
      auto digests = digest_each_target(credentials, key);
      const auto& ra = *ctx_.requestAuthorization;
      // From here the records tie the call to the principal, binding generation and source message
      // that supplied the credentials, in place of the plain host identity.
      id_.hostIdentitySha256 = credential_owner_binding_digest(key, ra.ownerPrincipal, ra.bindingGeneration,
                                                               ra.sourceMessageSha256, digests);
    }
  }

  // 16. The outbound cancellation lease, checked again at once.
  if (action_.category != "diagnostic_read") {
    auto taken = try_acquire_outbound_lease();
    if (!taken) return reject(check_pause_state(taken.error(), "before effect admission"));
    lease_ = std::move(*taken);
    // The state may have moved between granting the lease and storing it, so it is tested at once.
    // Returning from here also releases the lease, which is held by this object.
    if (auto reason = stale()) return reject(check_pause_state(*reason, "during effect admission"));
  }

  // 17. A registration must not silently replace an existing MCP endpoint.
  if (e_.toolName == "mcp.add") {
    // The listing is fetched while the lease is held, and a failure to get it refuses the
    // registration, since a clash of names could not be ruled out.
    auto listing = routing_->mcp_server_listing(ctx_);
    if (!listing) return reject(listing.error());
    const nlohmann::json* servers = nullptr;
    if (listing->is_object())
      if (auto it = listing->find("servers"); it != listing->end() && it->is_array()) servers = &*it;
    auto name = text_arg(e_.args, "name");
    if (servers && name && mcp_server_name_registered(*servers, *name))
      return reject({"credential_replacement_requires_step_up",
                     "replacing an existing MCP endpoint or bearer credential requires exact-action review"});
  }

  // 18-19. Host facts and the approval of a material call.
  if (material()) {
    // On execution after review the captured facts are used again, so their digest can be compared
    // with the one that was approved. Capturing anew would bind the approval to a different state
    // of the host.
    if (ctx_.capturedHostFacts) {
      facts_ = ctx_.capturedHostFacts;
    } else {
      auto captured = routing_->material_preflight(ctx_, e_, now_);
      // Two levels of failure: an empty optional means that no preflight exists for the tool,
      // while a present result holding an error means that the preflight ran and failed. The
      // second is returned as it is, without a rejection record from here.
      if (!captured)
        return reject({"material_preflight_unavailable",
                       "material execution is disabled until the host can capture and replay the same canonical "
                       "effect object across review"});
      if (!*captured) return captured->error();
      facts_ = std::move(**captured);
    }
    const nlohmann::json facts_value = host_facts_value(*facts_);
    // Hashes the same JSON value that is put into the proposal below, so the digest shown for
    // review and the one in the ledger agree.
    id_.hostIdentitySha256 = json_value_digest(ctx_.digestKey.span(), facts_value);

    // Without an approval reference the call stops here. It is recorded as waiting and returned as
    // a proposal; nothing is admitted, and the lease ends with the call.
    if (!e_.approvalRef) {
      if (auto awaiting = write_broker_audit(ctx_, e_, def_, id_, AuditOutcome::awaiting_approval, now_, std::nullopt,
                                             std::nullopt, "approval_required");
          !awaiting)
        return awaiting.error();
      MaterialProposal p;
      p.turnId = e_.turnId;
      p.sequence = e_.sequence;
      p.toolName = e_.toolName;
      p.summary = routing_->approval_prompt(e_);
      p.requiredCapabilities = e_.requiredCapabilities;
      p.tenantId = ctx_.authority.tenant_id;
      p.actorId = ctx_.authority.actor_id;
      p.deviceId = ctx_.authority.device_id;
      p.brokerSessionId = e_.brokerSessionId;
      p.sessionAssertionSha256 = ctx_.authority.session_assertion_sha256;
      p.authorityAuthenticatedAtMs = ctx_.authority.authenticated_at_ms;
      p.authoritySha256 = id_.authoritySha256;
      p.admissionAuthoritySha256 = id_.admissionAuthoritySha256;
      p.authorityExpiresAtMs = ctx_.authority.expires_at_ms;
      p.invocationSha256 = id_.invocationSha256;
      p.hostFacts = facts_value;
      p.hostFactsSha256 = *id_.hostIdentitySha256;
      // With the call at 1,000,000 the proposal lapses at 8,200,000. This is separate from the
      // authority's own expiry, which is copied next to it.
      p.expiresAtMs = saturating_add(now_, kProposalWindowMs);
      // Hands the facts themselves back, so that the later execution can supply them as
      // capturedHostFacts and skip a second capture.
      p.capturedHostFacts = facts_;
      return p;
    }
    auto approval = ctx_.approvals.find(*e_.approvalRef);
    if (approval == ctx_.approvals.end()) return reject({"approval_denied", "material action approval is unknown"});
    // Runs after the host facts have been hashed into the identity, because the match receives
    // that identity; moving it earlier would compare the approval with a digest that is not yet
    // the call's.
    if (auto matched = match_material_approval(e_, approval->second, id_, now_); !matched)
      return reject(matched.error());
  }

  // 20. Routine preflights bind the facts the effect will act on.
  {
    // Called for material tools as well. It receives the current host identity digest and may
    // return a replacement that covers the facts it bound.
    auto bound = routing_->routine_preflight(ctx_, e_, id_.hostIdentitySha256);
    // A push refused at its preflight, and a fetch whose endpoint facts the host itself got
    // wrong, are refused dispatches; the other refusals (an endpoint the policy refuses, an app
    // name, a working directory) are argument errors and leave no record of their own.
    if (!bound) {
      if (e_.toolName == "git.push" || (e_.toolName == "web.fetch" && bound.error().kind == "host_check_failed"))
        return reject(bound.error());
      return bound.error();
    }
    if (bound->hostIdentitySha256) id_.hostIdentitySha256 = bound->hostIdentitySha256;
    // Kept for later: the event is appended after admission, so bound facts are not logged for a
    // call that the ledger then refuses.
    bound_facts_event_ = std::move(bound->boundFactsEvent);
    push_facts_ = std::move(bound->pushFacts);
    // An empty result must not overwrite the record, or the surface vetted by the policy stage for
    // desktop input would be lost.
    if (!std::holds_alternative<std::monostate>(bound->prepared)) prepared_ = std::move(bound->prepared);
  }

  // 21. Lease before durable intent.
  if (auto reason = stale()) return reject(check_pause_state(*reason, "before durable intent"));

  // 22. Durable admission: admission writes its own refusals.
  const std::optional<std::string> matched_approval = material() ? e_.approvalRef : std::nullopt;
  if (auto admitted = admit_invocation(ctx_, e_, *def_, id_, matched_approval, now_); !admitted) return admitted.error();

  // The ledger now counts this call as running. Exits from here on close it with a terminal
  // receipt, apart from the executor failure that is classified as needing none.
  return after_admission();
}

DispatchOutcome Dispatch::after_admission() {
  // 23. Bound-facts events are mandatory.
  if (bound_facts_event_) {
    // Besides the push, the other error wrapper is worded for web endpoint facts, so a new tool
    // with a bound-facts event needs its own case here.
    const bool push = e_.toolName == "git.push";
    AuditEvent event = *bound_facts_event_;
    if (auto appended = audit_log_append(std::move(event)); !appended) {
      ErrorRecord error = push ? persist_git_push_facts_error(appended.error())
                               : persist_web_endpoint_facts_error(appended.error());
      // The effect has not started, so the outcome is a definite failure and not indeterminate.
      return end_with(std::move(error), AuditOutcome::failed, "dispatch_aborted_before_effect");
    }
  }

  // 24. Rollback scope of the file and document mutations.
  std::optional<RollbackScopeIds> scope;
  if (is_rollback_tool(e_.toolName)) {
    // Validated before the effect because the same ids are needed to undo it; a mutation whose
    // scope is invalid is not started.
    auto ids = validate_rollback_scope_ids(ctx_.authority.tenant_id, ctx_.authority.device_id, e_.turnId);
    if (!ids) return end_with(ids.error(), AuditOutcome::failed, "dispatch_aborted_before_effect");
    scope = std::move(*ids);
  }

  // 25. Time budget and the consumption of an owner request grant use.
  const std::uint64_t expiry = std::min(ctx_.authority.expires_at_ms, e_.expiresAtMs);
  // The budget in milliseconds is the time left until the earlier of the two expiries. With the
  // authority ending in 120,000 and the envelope in 300,000 it is 120,000. The comparison before
  // the subtraction prevents an unsigned wrap, and a call at its very expiry still gets 1, not 0.
  const std::uint64_t budget = expiry > now_ ? std::max<std::uint64_t>(expiry - now_, 1) : 1;
  if (e_.toolName == "jobs.create" && ctx_.requestAuthorization) {
    const auto key = ctx_.digestKey.span();
    const auto& ra = *ctx_.requestAuthorization;
    AuditEvent event;
    event.kind = "agent.intent_grant.consumed";
    event.severity = "info";
    event.summary = "Consumed one host-issued owner request grant use";
    event.surface = "authorization";
    event.tenantId = ctx_.authority.tenant_id;
    event.details = {
        {"principalSha256", tools::keyed_digest(key, ra.ownerPrincipal)},
        {"deviceSha256", tools::keyed_digest(key, ctx_.authority.device_id)},
        {"ingress", std::string(request_ingress_name(ra.ingress))},
        {"requestGrantSha256", tools::keyed_digest(key, ra.requestGrantId)},
        {"rootGrantSha256", tools::keyed_digest(key, ra.rootGrantId)},
        {"turnSha256", tools::keyed_digest(key, e_.turnId)},
        {"useIndex", request_use_index(ctx_.priorGrantUses, e_.sequence, ctx_.grantSequenceBase)},
    };
    // The use is recorded before the job is created. If the record cannot be written, the call
    // ends here, so no job is created from a use that was not logged.
    if (auto appended = audit_log_append(std::move(event)); !appended)
      return end_with(request_grant_consumption_audit_error(appended.error()), AuditOutcome::failed,
                      "dispatch_aborted_before_effect");
  }

  // 26. Lease before the host effect.
  if (auto reason = stale())
    return end_with(check_pause_state(*reason, "before host effect"), AuditOutcome::failed,
                    "effect_lease_cancelled_before_dispatch");

  // 27-28. The effect. Once it may have started, a material tool only reports that its outcome
  // cannot be known.
  const ExecutorCall call{ctx_, e_, *def_, e_.args, facts_, scope, push_facts_, budget, prepared_, owner_grant_};
  // From this call on an effect may exist, which is why the error paths below distinguish between
  // failed and unknown.
  auto executed = routing_->execute(call);
  if (!executed) {
    // The routing judges whether the effect could have begun, since the error alone does not tell
    // the dispatcher.
    const ExecutorFailure how = routing_->classify_failure(call, executed.error());
    // Returned as it stands, with no terminal receipt written here.
    if (how == ExecutorFailure::without_receipt) return executed.error();
    const bool unknown = material() && how == ExecutorFailure::effect_unknown;
    auto error = end_with(executed.error(), unknown ? AuditOutcome::indeterminate : AuditOutcome::failed,
                          "host_dispatch_failed");
    if (!unknown) return error;
    // A difference means that end_with returned a failed receipt write instead of the executor's
    // error, and that failure is passed on.
    if (error != executed.error()) return error;
    // The executor's own error kind is already in the receipt. The caller gets the general one, so
    // that it does not repeat an action that may have happened.
    return ErrorRecord{"material_outcome_unknown", "material action may have started; automatic retry is forbidden"};
  }
  nlohmann::json output = std::move(*executed);

  // 29. A halt engaged during the effect: roll it back and report the outcome as unknown. A
  // committed device rotation engages the halt itself and keeps it.
  if (auto reason = stale(); reason && !rotation_committed_with_halt_held(e_.toolName, output)) {
    const ErrorRecord paused = check_pause_state(*reason, "after host effect");
    // Rolls back before writing the receipt, because the receipt's error kind depends on whether
    // the undoing worked.
    if (auto rolled = routing_->roll_back(output, scope); !rolled) {
      engage_halt("halt engaged", false);
      // The last argument lets this error win over a failed receipt write: an effect that could
      // not be undone is the more urgent news.
      return end_with({"rollback_recovery_failed",
                       "halted effect could not be rolled back safely: " + rolled.error().kind},
                      AuditOutcome::indeterminate, "effect_lease_cancelled_after_dispatch", output_digest(output), true);
    }
    auto written = receipt(AuditOutcome::indeterminate, output_digest(output), paused.kind,
                           "effect_lease_cancelled_after_dispatch");
    // A failed receipt write is reported in place of the indeterminate outcome, even though the
    // rollback succeeded.
    if (!written) return written.error();
    return ErrorRecord{"effect_outcome_indeterminate",
                       "the global halt epoch changed during the effect; release cannot revive this permit and "
                       "automatic retry is forbidden"};
  }

  // 30. The references the output names are bound to the call.
  if (auto bound = routing_->bind_references(ctx_.digestKey.span(), id_.hostIdentitySha256, output); !bound) {
    // The effect has taken place by now, so a binding failure is recorded as indeterminate for
    // routine tools as well.
    return end_with(bound.error(), AuditOutcome::indeterminate, "reference_binding_failed", output_digest(output));
  } else if (*bound) {
    // The completion receipt written below therefore carries the digest that includes the
    // references.
    id_.hostIdentitySha256 = **bound;
  }

  // 31. The output envelope.
  output = routing_->trim_output(std::move(output));
  // Computed after trimming and before the check, so both the refusal and the completion receipt
  // describe the output that would be returned, not the raw one.
  const std::string trimmed_digest = output_digest(output);
  if (auto checked = routing_->check_output(output, *def_, ctx_.authority.tenant_id); !checked) {
    // An invalid output means that the effect cannot be reported, so it is undone first. If that
    // fails, the halt is engaged and the rollback error is returned whatever becomes of the
    // receipt.
    if (auto rolled = routing_->roll_back(output, scope); !rolled) {
      engage_halt("halt engaged", false);
      return end_with({"rollback_recovery_failed",
                       "invalid output could not be rolled back safely: " + rolled.error().kind},
                      material() ? AuditOutcome::indeterminate : AuditOutcome::failed, "tool_output_invalid",
                      trimmed_digest, true);
    }
    auto error = end_with(checked.error(), material() ? AuditOutcome::indeterminate : AuditOutcome::failed,
                          "tool_output_invalid", trimmed_digest);
    // Returned unchanged in two cases: the receipt write failed and its error took over, or the
    // tool is routine and may simply name the output problem. A material tool with a written
    // receipt falls through to the unknown outcome.
    if (error != checked.error() || !material()) return error;
    return ErrorRecord{"material_outcome_unknown",
                       "material action returned an invalid receipt; automatic retry is forbidden"};
  }

  // 32. Completion.
  auto completed = receipt(AuditOutcome::completed, trimmed_digest, std::nullopt, "dispatch_completed");
  // A result is not handed out without a durable completion record. The effect is rolled back
  // instead, and the receipt error is returned once that has worked.
  if (!completed) {
    if (auto rolled = routing_->roll_back(output, scope); !rolled) {
      engage_halt("halt engaged", false);
      // No receipt is attempted here, since writing one is what has just failed.
      return ErrorRecord{"rollback_recovery_failed",
                         "completion audit failed and rollback could not be proven: " + rolled.error().kind};
    }
    return completed.error();
  }
  // The summary is built from the arguments and their digest, not from the output, which is moved
  // into the result last.
  return CompletedToolCall{e_.toolName, std::string(def_->audit_kind), completion_summary(e_.toolName, e_.args, id_.argsSha256),
                           *completed, std::move(output)};
}

// ---- The closed routing ----

class ClosedRouting final : public DispatchRouting {
 public:
  // Answers when nothing is connected: effects, listings and required preflights fail with an
  // error that names the tool or listing, while a call that needs none of them can still pass the
  // stages around them.
  Result<nlohmann::json> execute(const ExecutorCall& call) const override {
    return fail("executor_unavailable", "no executor is routed for " + call.envelope.toolName);
  }
  std::optional<Result<HostFacts>> material_preflight(const DispatchContext&, const InvocationEnvelope&,
                                                      std::uint64_t) const override {
    // The empty optional makes run refuse a material call as material_preflight_unavailable,
    // unless the context already brings captured facts.
    return std::nullopt;
  }
  Result<RoutinePreflight> routine_preflight(const DispatchContext&, const InvocationEnvelope& e,
                                             const std::optional<std::string>&) const override {
    // These calls depend on facts bound in advance, so going on without a preflight would leave
    // them unbound. For shell.run this applies when a text cwd is given; without one there is no
    // directory to bind.
    const bool needs_one = e.toolName == "git.push" || e.toolName == "web.fetch" || e.toolName == "apps.launch" ||
                           (e.toolName == "shell.run" && text_arg(e.args, "cwd"));
    if (needs_one) return fail("preflight_unavailable", "no preflight is routed for " + e.toolName);
    return RoutinePreflight{};
  }
  Result<nlohmann::json> mcp_server_listing(const DispatchContext&) const override {
    return fail("executor_unavailable", "no executor is routed for mcp.servers");
  }
  std::string approval_prompt(const InvocationEnvelope& e) const override { return "Approve " + e.toolName; }
  Status roll_back(const nlohmann::json& output, const std::optional<RollbackScopeIds>&) const override {
    // An output without a text rollbackReference names nothing to undo, so it counts as rolled
    // back. One that has a reference must fail, because reporting success would hide an effect
    // that is still in place.
    if (output.is_object() && output.contains("rollbackReference") && output["rollbackReference"].is_string())
      return fail("rollback_unavailable", "no rollback is routed for this output");
    return {};
  }
  Result<std::optional<std::string>> bind_references(BrokerKey, const std::optional<std::string>&,
                                                     const nlohmann::json& output) const override {
    // A reference that cannot be bound to the call is an error. When neither key holds text, the
    // empty optional tells the dispatcher to keep its current identity digest.
    for (const char* key : {"rollbackReference", "stagingReference"})
      if (output.is_object() && output.contains(key) && output[key].is_string())
        return fail("reference_binding_unavailable", std::string("no binding is routed for ") + key);
    return std::optional<std::string>{};
  }
  nlohmann::json trim_output(nlohmann::json output) const override { return output; }
  Status check_output(const nlohmann::json& output, const ToolDefinition&, std::string_view) const override {
    // The type is tested first, and the size is that of the compact serialisation: 262,144 bytes
    // pass and 262,145 do not.
    if (!output.is_object() || orrivel::json::dump_compact(output).size() > kOutputCapBytes)
      return fail("tool_output_invalid", "tool output must be one JSON object of at most 262144 bytes");
    return {};
  }
};

}  // namespace

std::shared_ptr<const DispatchRouting> closed_routing() {
  // One shared instance, created on first use; the language makes this initialisation thread-safe,
  // and the object has no state that callers could disturb.
  static const auto routing = std::make_shared<const ClosedRouting>();
  return routing;
}

std::string host_identity_digest(const local_tool_host::HostIdentity& identity) {
  // The order of the five fields is part of the digest, and each is length-prefixed so that a
  // digit at the end of one cannot be read as the start of the next. Changing either gives another
  // digest for the same host.
  std::string text;
  put_length_prefixed(text, identity.content_sha256);
  put_length_prefixed(text, identity.path_sha256);
  put_length_prefixed(text, std::to_string(identity.file_size));
  put_length_prefixed(text, u128_decimal(identity.modified_ns));
  put_length_prefixed(text, identity.attestation);
  return sha256_hex(text);
}

ErrorRecord check_pause_state(LeaseCancelReason reason, std::string_view stage) {
  // A halt gives its own message. Other cancel reasons mean that the state merely moved on, so the
  // message invites another call.
  if (reason == LeaseCancelReason::halted) {
    std::string message = halt_message();
    // Matches the stage text literally, so it has to change together with the caller that passes
    // "after host effect".
    if (stage == "after host effect") message += " This call had started; its effect was rolled back.";
    return {"input_halted", std::move(message)};
  }
  // An approval prompt that opened since the lease was taken moves the same state on.
  return {"halt_lease_expired", "The halt or approval state changed while this call was being admitted (" +
                                    std::string(stage) + "); nothing ran. Call it again."};
}

DispatchOutcome dispatch_local_tool(const DispatchContext& ctx, const InvocationEnvelope& envelope, std::uint64_t now_ms) {
  // The object lives for just this call, and its destruction releases the lease on whichever path
  // the pipeline leaves.
  Dispatch call(ctx, envelope, now_ms);
  return call.run();
}

std::string completion_summary(std::string_view tool, const nlohmann::json& args, std::string_view args_sha256) {
  struct Fixed {
    std::string_view tool, sentence;
  };
  // Sentences that need nothing from the arguments. The table is searched first, so an entry here
  // takes precedence over a branch further down for the same tool.
  static constexpr Fixed kFixed[] = {
      {"runtime.status", "Read local runtime status"},
      {"time.now", "Read local system time"},
      {"channels.catalog", "Read the comms channel catalog"},
      {"channels.list", "Read comms channel connection status"},
      {"channels.enableTeams", "Enabled Microsoft Teams with expanded Chat.ReadWrite scope"},
      {"telegram.status", "Read Telegram connection status"},
      {"telegram.notify", "Sent Telegram message to paired owner"},
      {"librarian.search", "Searched local librarian index"},
      {"attachments.read", "Read attachment text"},
      {"web.fetch", "Fetched URL content"},
      {"mail.list", "Listed local mail messages"},
      {"calendar.list", "Listed local calendar events"},
      {"jobs.status", "Read proactive job status"},
      {"jobs.create", "Created proactive job"},
      {"jobs.cancel", "Cancelled proactive job"},
      {"librarian.index", "Indexed local librarian directory"},
      {"librarian.embed", "Embedded indexed librarian chunks through the trusted proxy"},
      {"mail.draft", "Created local mail draft"},
      {"calendar.create", "Created local calendar event"},
      {"screen.capture", "Captured screen to managed local file"},
      {"mcp.servers", "Listed configured MCP servers"},
      {"mcp.tools", "Listed tools for an MCP server"},
      {"mcp.call", "Called an allowlisted MCP tool"},
      {"memory.read", "Read personal memory file"},
      {"memory.append", "Appended to personal memory"},
      {"skills.list", "Listed user-authored skills"},
      {"skills.save", "Saved a user-authored skill"},
      {"skills.remove", "Removed a user-authored skill"},
      {"tools.authored.list", "Listed user-authored tools"},
      {"tools.authored.save", "Saved a user-authored tool"},
      {"agents.list", "Listed saved sub-agent personas"},
      {"toolchains.list", "Listed attestable toolchains"},
      {"vault.save", "Stored a new encrypted vault entry"},
      {"vault.list", "Listed vault entries without decrypting"},
      {"vault.get", "Decrypted one stored credential after per-use consent"},
      {"vault.lock", "Locked the vault"},
      {"image.create", "Generated an image through the governed proxy"},
      {"image.edit", "Edited an image through the governed proxy"},
      {"image.remix", "Remixed images through the governed proxy"},
      {"browser.submit", "Committed a reviewed material browser action"},
      {"browser.fillSensitive", "Filled a reviewed sensitive browser field"},
      {"cursor.position", "Read cursor position"},
      {"cursor.move", "Moved cursor to coordinates"},
      {"cursor.click", "Clicked mouse button"},
      {"cursor.scroll", "Scrolled the pointer wheel"},
      {"cursor.moveRelative", "Moved the cursor by an offset"},
      {"cursor.drag", "Dragged the mouse to a new position"},
      {"keyboard.type", "Typed text via keyboard"},
      {"keyboard.press", "Pressed keyboard key"},
      {"mail.send", "Sent outbound email"},
      {"runtime.selfcheck", "Ran the operator self-check"},
      {"apps.list", "Listed installed applications"},
      {"apps.launch", "Launched an installed application"},
      {"browser.open", "Opened a URL in the default browser"},
      {"browser.navigate", "Navigated the automation browser to a URL"},
      {"browser.snapshot", "Read the interactive elements on the page"},
      {"browser.click", "Clicked an element on the page"},
      {"browser.fill", "Filled a form field on the page"},
      {"browser.extract", "Read the text content of the page"},
      {"browser.closePage", "Closed the automation browser"},
      {"runtime.restart", "Restarted the owned local agent runtime"},
      // Not in the fixed table elsewhere: the rotation names no path or target.
      {"security.rotateDeviceIdentity", "Rotated the device identity"},
  };
  for (const auto& f : kFixed)
    if (f.tool == tool) return std::string(f.sentence);

  // The summary must not fail after the effect is done, so a missing or non-text argument is
  // replaced by a neutral phrase.
  auto path = [&](const char* key) { return text_arg(args, key).value_or("an unnamed path"); };
  auto text = [&](const char* key) { return text_arg(args, key).value_or("unknown"); };
  auto count = [&](const char* key) -> std::string {
    if (!args.is_object()) return "0";
    auto it = args.find(key);
    // Counts the elements of an array and gives 0 for a missing key or another type: ["-l","-a"]
    // becomes "2".
    return std::to_string(it != args.end() && it->is_array() ? it->size() : 0);
  };
  const std::string t(tool);
  if (t == "files.read") return "Read " + path("path");
  if (t == "files.list") return "Listed " + path("path");
  if (t == "files.search") return "Searched " + path("path") + " for a literal string";
  if (t == "files.write") {
    auto content = text_arg(args, "content");
    // The size is in bytes of UTF-8 and not in characters: "é" counts as 2. Missing content counts
    // as 0.
    return "Wrote " + path("path") + " (" + std::to_string(content ? content->size() : 0) + " bytes)";
  }
  if (t == "files.edit") return "Edited " + path("path");
  if (t == "files.mkdir") return "Created directory " + path("path");
  if (t == "files.copy") return "Copied " + path("from") + " to " + path("to");
  if (t == "files.move") return "Moved " + path("from") + " to " + path("to");
  if (t == "files.trash") return "Moved " + path("path") + " to recoverable trash";
  if (t == "files.delete" || t == "files.deletePermanent") {
    // The key must be known to exist before it is read, as indexing a constant JSON object with a
    // missing key is undefined. Only the JSON value true counts; the text "true" does not.
    const bool recursive = args.is_object() && args.contains("recursive") && args["recursive"] == true;
    return "Permanently deleted " + path("path") + (recursive ? " and everything in it" : "");
  }
  if (t == "documents.read") return "Read Word document " + path("path");
  if (t == "documents.write") return "Created Word document " + path("outputPath");
  if (t == "documents.append") return "Appended to Word document " + path("path");
  if (t == "documents.replace")
    return "Created revised Word document " + path("outputPath") + " from " + path("sourcePath");
  if (t == "shell.run") {
    // Cut to 160 characters so that a long command cannot swell the summary.
    std::string command = cut_to_characters(text("command"), 160);
    // Gives the number of arguments but not their values, which may be long or private. The first
    // 12 characters of the args digest link the sentence to the exact values.
    return "Ran " + command + " with " + count("args") + " argument(s); exact values bound by args digest " +
           std::string(args_sha256.substr(0, 12));
  }
  if (t == "git.status") return "Read Git status in " + path("repoPath");
  if (t == "git.diff") return "Read Git diff in " + path("repoPath");
  if (t == "git.init") return "Initialized a new Git repository in " + path("repoPath");
  if (t == "git.commit") return "Created scoped Git commit in " + path("repoPath");
  if (t == "git.push") return "Pushed private feature branch from " + path("repoPath");
  if (t == "git.rewrite")
    return "Performed stepped-up Git " + text_arg(args, "operation").value_or("rewrite") + " in " + path("repoPath");
  if (t == "tools.authored.review") return "Read the source of authored tool " + text("name");
  if (t == "tools.authored.run") return "Executed authored tool " + text("name") + " with " + count("args") + " argument(s)";
  if (t == "tools.authored.approve") return "Approved authored tool " + text("name") + " for execution";
  if (t == "agents.run") return "Ran saved sub-agent " + text("name");
  if (t == "agents.save") return "Saved sub-agent persona " + text("name");
  if (t == "mcp.add") return "Registered MCP server " + text("name") + " at " + text("url");
  if (t == "mcp.remove") return "Removed MCP server " + text("name");
  if (t == "channels.connect") return "Installed credentials for channel " + text("channelId");
  if (t == "channels.pair") return "Minted a pairing code for channel " + text("channelId");
  if (t == "channels.send") return "Sent a message to the paired owner on channel " + text("channelId");
  if (t == "channels.adapter.save") {
    std::string id = "unknown";
    // The id sits one level down, inside spec, so the shape is tested before text_arg looks there;
    // otherwise "unknown" remains.
    if (args.is_object() && args.contains("spec") && args["spec"].is_object())
      if (auto v = text_arg(args["spec"], "id")) id = *v;
    return "Authored comms channel adapter " + id;
  }
  if (t == "channels.adapter.remove") return "Removed comms channel adapter " + text("channelId");
  // A tool with neither a table entry nor a branch still gets a sentence, made from its name.
  return "Ran " + t;
}

}  // namespace orrivel::local_tool_broker
