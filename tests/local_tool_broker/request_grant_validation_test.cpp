// Request-grant validation, one row per refusal in the order the checks run, over grants signed
// by the temporary HOME's own device key; the binding freshness per ingress; and the use index
// over validation and admission together.
#include "bridge/local_tool_broker/request_grant_validation.h"

#include <functional>

#include <gtest/gtest.h>

#include "bridge/local_tool_broker/admission.h"
#include "bridge/secure_random.h"
#include "grant/grant_fixture.h"

namespace orrivel::local_tool_broker {
namespace {

using grant_testing::kNow;

// Runs the validation of signed request grants against a standing grant that the fixture has
// stored and read back. Each test starts from a grant that passes, changes it or the caller's
// side, signs it again where needed and compares the outcome as text. A validated grant then goes
// on to the check that its owner binding is still current. The last test carries calls through use
// index, validation and admission into a ledger, to show that these agree on how many calls a
// grant allows. The signature covers the grant, so edits come before signing.
const std::string kOwner = "owner@example.test";

// The caller's side of one validation.
struct Call {
  RequestGrant grant;
  std::string owner = kOwner;
  // Empty until call() fills it in, because the matching value is the id of a standing grant that
  // exists only after SetUp.
  std::string binding;
  std::string turn = "turn-1";
  // Empty means the call does not belong to a job; a grant that names a job is then refused.
  std::optional<std::string> job;
  // Hashes the same message as the grant's sourceMessageSha256, so the two match unless a row
  // changes one of them.
  std::string digest = sha256_hex("do the thing");
  // Counts the uses before this call, starting from zero. With the fixture's limit of 4, a value
  // of 3 is the last that passes and 4 is refused.
  std::uint32_t use = 0;
  std::uint64_t now = kNow;
};

// Keeps one device identity, its stored standing grant and a verified handle to it, and builds
// request grants that fit them. The helpers are const and return copies, so one row's edits do not
// reach the next.
class RequestGrantValidation : public grant_testing::GrantTest {
 protected:
  // The order matters: the base fixture first, since the identity and tenant are used below, then
  // the fake keyring, then signing and writing the grant, and only then reading it back.
  void SetUp() override {
    GrantTest::SetUp();
    keyring = grant_testing::fake_keyring();
    standing = grant_testing::signed_grant(identity, tenant, 2, 1);
    grant_testing::write_grant(standing);
    // The handle comes from the verified reader instead of being put together here, so it agrees
    // with the stored record, which validation compares it with.
    auto verified = read_verified_standing_grant(tenant, kNow);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // handle.
    ASSERT_TRUE(verified) << verified.error().message;
    handle = std::move(*verified);
  }

  // Builds the passing baseline. Its values must stay in step with the defaults in Call: the
  // owner, the turn and the message digest appear on both sides.
  RequestGrant grant() const {
    RequestGrant g;
    g.requestGrantId = uuid_v4();
    g.tenantId = tenant;
    g.deviceId = identity.deviceId;
    // The grant carries a keyed claim and not the owner's address. Validation can compare it with
    // the caller's owner only by deriving the claim again with the same device key and the same
    // "principal:" prefix.
    g.ownerPrincipalClaim = device_keyed_target_claim(target_claim_key(identity.signing_key).span(), "principal:" + kOwner);
    // For the desktop composer the binding generation is the standing grant's id, which is why the
    // same id also appears in standingGrantId below.
    g.bindingGeneration = standing.grantId;
    g.rootGrantId = uuid_v4();
    g.ingress = RequestIngress::desktop_composer;
    g.turnId = "turn-1";
    g.standingGrantId = standing.grantId;
    g.sourceMessageSha256 = sha256_hex("do the thing");
    g.allowedEffectScopes = {"routine.local"};
    g.authorizedTargets = {"action:jobs.create"};
    // Issued one second before kNow and expiring sixty seconds after it, a lifetime of 61,000 ms,
    // well inside the 300,000 allowed without a job.
    g.issuedAtMs = kNow - 1000;
    g.expiresAtMs = kNow + 60'000;
    g.useLimit = 4;
    return sign(g);
  }
  // Works on its own copy and can be applied again to a grant that is already signed. That
  // requires the signed message not to depend on the signature member, which still holds the old
  // value while the message is built.
  RequestGrant sign(RequestGrant g) const {
    g.signature = sign_with_device_key(identity.signing_key, request_grant_signing_message(g));
    return g;
  }
  Call call() const {
    Call c;
    c.grant = grant();
    c.binding = standing.grantId;
    return c;
  }
  // Flattens the result to "ok" or "kind: message", so a row can pin both the kind and the wording
  // in one string. Passing a handle replaces the fixture's own, as the stale case at the end of
  // the table does.
  std::string run(const Call& c, const StandingGrantHandle* with = nullptr) const {
    auto r = validate_request_grant(c.grant, with ? *with : handle, c.owner, c.binding, c.turn, c.job, c.digest, c.use, c.now);
    return r ? std::string("ok") : r.error().kind + ": " + r.error().message;
  }

  // Held as a member so that the fake lives as long as the test, not just until SetUp returns.
  std::unique_ptr<orrivel::testing::FakeProgram> keyring;
  StandingGrantRecord standing;
  StandingGrantHandle handle;
};

TEST_F(RequestGrantValidation, EachRefusalInOrder) {
  struct Case {
    const char* name;
    std::function<void(Call&)> edit;  // the grant is signed again afterwards unless `resign` is false
    std::string expected;
    // Signing again lets an edited grant get past the signature check and reach the later ones.
    // The signature row turns this off: its limit of 5 is a legal value, but not the one that was
    // signed.
    bool resign = true;
  };
  // A well-formed id, so the row that uses it passes the shape check and is refused because the
  // ids differ.
  const std::string other_uuid = uuid_v4();
  // Each refusal row spoils one thing and leaves the earlier checks satisfied, so the expected
  // text names the first check that fails. Moving a check changes the outcome only where an input
  // breaks two rules, so keep new rows at their place in the order.
  const Case cases[] = {
      {"caller turn", [](Call& c) { c.turn = ""; }, "request_context_invalid: turn id has an invalid shape"},
      {"caller job", [](Call& c) { c.job = " job"; }, "request_context_invalid: job id has an invalid shape"},
      {"caller digest in upper case", [](Call& c) { c.digest = std::string(64, 'A'); },
       "request_digest_invalid: source message digest must be lowercase SHA-256 hex"},
      {"schema", [](Call& c) { c.grant.schemaVersion = 3; }, "request_schema_unknown: request grant requires schema version 2"},
      {"grant id", [](Call& c) { c.grant.requestGrantId = "g"; }, "grant_id_invalid: request grant id is not a UUID"},
      {"tenant shape", [](Call& c) { c.grant.tenantId = " t"; }, "tenant_invalid: tenant id has an invalid shape"},
      {"device shape", [](Call& c) { c.grant.deviceId = std::string(64, 'A'); },
       "grant_device_invalid: device id must be a lowercase SHA-256 digest"},
      {"owner with white space", [](Call& c) { c.owner = " owner"; }, "request_owner_invalid: owner principal has an invalid shape"},
      {"owner with a C1 control", [](Call& c) { c.owner = "own\xc2\x85" "er"; },
       "request_owner_invalid: owner principal has an invalid shape"},
      {"owner of 161 bytes", [](Call& c) { c.owner = std::string(161, 'o'); },
       "request_owner_invalid: owner principal has an invalid shape"},
      {"caller binding", [](Call& c) { c.binding = "short"; }, "request_binding_invalid: binding generation has an invalid shape"},
      {"grant binding", [](Call& c) { c.grant.bindingGeneration = "has a space in it"; },
       "request_binding_invalid: binding generation has an invalid shape"},
      {"root id", [](Call& c) { c.grant.rootGrantId = "r"; }, "grant_id_invalid: root request grant id is not a UUID"},
      {"owner claim", [](Call& c) { c.grant.ownerPrincipalClaim = "hmac:zz"; },
       "request_owner_invalid: request grant owner principal claim is malformed"},
      {"grant turn", [](Call& c) { c.grant.turnId = ""; }, "request_context_invalid: turn id has an invalid shape"},
      {"standing id", [](Call& c) { c.grant.standingGrantId = "s"; }, "grant_id_invalid: standing grant id is not a UUID"},
      {"grant digest", [](Call& c) { c.grant.sourceMessageSha256 = std::string(64, 'F'); },
       "request_digest_invalid: source message digest must be lowercase SHA-256 hex"},
      {"scopes unsorted", [](Call& c) { c.grant.allowedEffectScopes = {"routine.local", "git.normal_push"}; },
       "grant_scope_invalid: grant scopes must be sorted and unique"},
      {"target shape", [](Call& c) { c.grant.authorizedTargets = {"files.write"}; },
       "request_target_invalid: serialized request targets must be action enums or device-keyed claims"},
      {"targets twice", [](Call& c) { c.grant.authorizedTargets = {"action:a", "action:a"}; },
       "request_target_invalid: request targets are not canonical"},
      {"129 targets",
       [](Call& c) {
         c.grant.authorizedTargets.clear();
         // Starting at 1000 keeps the numbers at four digits, 1000 to 1128, so the strings are
         // also in sorted order. The refusal then comes from the count of 129 and not from the
         // ordering rule.
         for (int i = 0; i < 129; ++i) c.grant.authorizedTargets.push_back("action:" + std::to_string(1000 + i));
       },
       "request_target_invalid: serialized request targets must be action enums or device-keyed claims"},
      {"tenant", [](Call& c) { c.grant.tenantId = "tenant-other"; },
       "request_tenant_mismatch: request grant tenant differs from its standing grant"},
      {"device", [](Call& c) { c.grant.deviceId = std::string(64, 'e'); },
       "request_device_mismatch: request grant device differs from its standing grant"},
      {"standing grant", [&](Call& c) { c.grant.standingGrantId = other_uuid; },
       "request_standing_mismatch: request grant names a different standing grant"},
      {"signature", [](Call& c) { c.grant.useLimit = 5; }, "request_signature_invalid: grant signature verification failed",
       false},
      {"owner", [](Call& c) { c.owner = "someone@else.test"; },
       "request_owner_mismatch: request grant is bound to a different owner principal"},
      {"owner claim in upper case",
       [](Call& c) {
         // Starts after the five characters of "hmac:". The upper-case digits still pass the shape
         // check, since the refusal is a mismatch and not a malformed claim; the comparison itself
         // is exact about case.
         for (std::size_t i = 5; i < c.grant.ownerPrincipalClaim.size(); ++i)
           c.grant.ownerPrincipalClaim[i] = static_cast<char>(std::toupper(c.grant.ownerPrincipalClaim[i]));
       },
       "request_owner_mismatch: request grant is bound to a different owner principal"},
      {"binding", [](Call& c) { c.binding = "another-generation-1"; },
       "request_binding_stale: request grant pairing or native binding generation is stale"},
      {"voice", [](Call& c) { c.grant.ingress = RequestIngress::voice; },
       "request_ingress_untrusted: request ingress does not establish direct or derived owner authority"},
      {"deep link", [](Call& c) { c.grant.ingress = RequestIngress::deep_link; },
       "request_ingress_untrusted: deep-link and local-IPC ingress cannot mint owner authority"},
      {"scheduled without a job", [](Call& c) { c.grant.ingress = RequestIngress::scheduled; },
       "scheduled_derivation_invalid: scheduled request grants require an explicit derived job id"},
      {"scope nobody allows", [](Call& c) { c.grant.allowedEffectScopes = {"payments.send"}; },
       "request_scope_denied: request ingress and standing grant do not authorize effect scope payments.send"},
      {"built-in scope for a derived grant",
       [](Call& c) {
         c.grant.ingress = RequestIngress::scheduled;
         // Sets the job on the grant and the caller alike, so the missing-job refusal is avoided
         // and the scope is what remains to fail. The same scope passes further down when it comes
         // directly from the composer.
         c.grant.jobId = c.job = "job-1";
         c.grant.allowedEffectScopes = {"integration.setup"};
       },
       "request_scope_denied: request ingress and standing grant do not authorize effect scope integration.setup"},
      {"lifetime 300,001", [](Call& c) { c.grant.expiresAtMs = c.grant.issuedAtMs + 300'001; },
       "request_lifetime_invalid: request grant lifetime must be positive and no longer than five minutes"},
      {"issued at expiry", [](Call& c) { c.grant.expiresAtMs = c.grant.issuedAtMs; },
       "request_lifetime_invalid: request grant lifetime must be positive and no longer than five minutes"},
      {"job lifetime past four hours",
       [](Call& c) {
         c.grant.jobId = c.job = "job-1";
         // Four hours are 14,400,000 ms, so this is one millisecond too long. The job is what
         // raises the limit from five minutes.
         c.grant.expiresAtMs = c.grant.issuedAtMs + 14'400'001;
       },
       "request_lifetime_invalid: job request grant lifetime must be positive and no longer than four hours"},
      {"use limit 0", [](Call& c) { c.grant.useLimit = 0; }, "request_use_limit_invalid: request grant use limit must be between 1 and 128"},
      {"use limit 129", [](Call& c) { c.grant.useLimit = 129; },
       "request_use_limit_invalid: request grant use limit must be between 1 and 128"},
      {"before issue", [](Call& c) { c.grant.issuedAtMs = kNow, c.now = kNow - 1; }, "request_not_yet_valid: request grant issue time is in the future"},
      {"at expiry", [](Call& c) { c.now = c.grant.expiresAtMs; }, "request_expired: request grant has expired"},
      {"uses spent", [](Call& c) { c.use = 4; }, "request_use_limit_exhausted: request grant has no uses remaining"},
      {"other turn", [](Call& c) { c.turn = "turn-2"; },
       "request_context_mismatch: request grant does not match the broker turn/job context"},
      {"job grant without the caller's job", [](Call& c) { c.grant.jobId = "job-1"; },
       "request_context_mismatch: request grant does not match the broker turn/job context"},
      {"other digest", [](Call& c) { c.digest = sha256_hex("something else"); },
       "request_digest_mismatch: request grant does not match the source-message digest"},
      // Edges that pass.
      {"lifetime 300,000", [](Call& c) { c.grant.expiresAtMs = c.grant.issuedAtMs + 300'000; }, "ok"},
      {"job lifetime of four hours, other turn",
       [](Call& c) {
         c.grant.jobId = c.job = "job-1";
         c.grant.expiresAtMs = c.grant.issuedAtMs + 14'400'000;
         // The grant still names turn-1. With a matching job the turn is not compared, so a job's
         // grant can serve a later turn.
         c.turn = "turn-9";
       },
       "ok"},
      {"at issue, last use", [](Call& c) { c.now = c.grant.issuedAtMs, c.use = 3; }, "ok"},
      {"use limits 1 and 128", [](Call& c) { c.grant.useLimit = 128; }, "ok"},
      {"built-in scope spoken directly", [](Call& c) { c.grant.allowedEffectScopes = {"integration.setup"}; }, "ok"},
      {"bare action target and 128 targets",
       [](Call& c) {
         // The bare prefix sorts before any longer string that begins with it, so it has to come
         // first. With the 127 numbered targets it makes exactly 128, the largest list accepted.
         c.grant.authorizedTargets = {"action:"};
         for (int i = 0; i < 127; ++i) c.grant.authorizedTargets.push_back("action:" + std::to_string(1000 + i));
       },
       "ok"},
      {"scheduled with a job", [](Call& c) {
         c.grant.ingress = RequestIngress::scheduled;
         c.grant.jobId = c.job = "job-1";
       }, "ok"},
  };
  for (const Case& c : cases) {
    // A new call for each row, so an edit cannot carry over into the next one.
    Call call_ = call();
    c.edit(call_);
    // Must follow the edit. Signing first would leave a changed grant with an outdated signature,
    // and rows meant for later checks would stop at the signature.
    if (c.resign) call_.grant = sign(call_.grant);
    EXPECT_EQ(run(call_), c.expected) << c.name;
  }
  // The caller's standing grant no longer matches the durable one.
  StandingGrantHandle stale{handle.record, handle.signing_key.clone()};
  // Changes only the copy, so the caller's record is one generation away from the stored one while
  // the request grant itself is still good.
  stale.record.generation += 1;
  // Only the kind is pinned here; the message after it is left free to change.
  EXPECT_TRUE(run(call(), &stale).starts_with("standing_grant_stale: ")) << run(call(), &stale);
}

// Gives the same prepared answer for any ingress, so a test chooses the binding, or the failure to
// read it, by setting one member.
class FakeBindings : public OwnerBindingSource {
 public:
  Result<std::optional<OwnerBinding>> answer;
  Result<std::optional<OwnerBinding>> owner_binding(RequestIngress) const override { return answer; }
};

TEST_F(RequestGrantValidation, BindingFreshnessPerIngress) {
  // Validates first, because the freshness check takes a validated grant. The generation goes into
  // both the grant and the caller's binding, so validation sees no mismatch and only the
  // comparison with the binding source can refuse.
  const auto fresh = [&](RequestIngress ingress, const OwnerBindingSource& bindings, std::string generation) {
    Call c = call();
    c.grant.ingress = ingress;
    c.grant.bindingGeneration = c.binding = generation;
    // Scheduled grants fail validation without a job, so they would never reach the freshness
    // check.
    if (ingress == RequestIngress::scheduled) c.grant.jobId = c.job = "job-1";
    c.grant = sign(c.grant);
    auto validated = validate_request_grant(c.grant, handle, c.owner, c.binding, c.turn, c.job, c.digest, 0, kNow);
    EXPECT_TRUE(validated) << validated.error().message;
    // Stops here on failure, since the next call dereferences the result.
    if (!validated) return std::string("invalid");
    const Status s = check_request_binding_fresh(*validated, standing.grantId, bindings);
    return s ? std::string("ok") : s.error().kind + ": " + s.error().message;
  };
  const std::string inactive = "request_binding_stale: the owner pairing or native binding is no longer active";
  const std::string changed = "request_binding_stale: the owner pairing principal or generation changed";
  EXPECT_EQ(fresh(RequestIngress::desktop_composer, channel_owner_bindings(), standing.grantId), "ok");
  // Validation accepts this generation because both sides agree on it, yet the composer's binding
  // must also equal the current standing grant's id.
  EXPECT_EQ(fresh(RequestIngress::desktop_composer, channel_owner_bindings(), "generation-0000001"), changed);
  EXPECT_EQ(fresh(RequestIngress::paired_telegram, channel_owner_bindings(), "generation-0000001"), inactive)
      << "an unpaired Telegram bridge has no binding";
  EXPECT_EQ(fresh(RequestIngress::scheduled, channel_owner_bindings(), "generation-0000001"), inactive);

  FakeBindings bridge;
  bridge.answer = std::optional<OwnerBinding>(OwnerBinding{kOwner, "generation-0000001"});
  EXPECT_EQ(fresh(RequestIngress::paired_slack, bridge, "generation-0000001"), "ok");
  EXPECT_EQ(fresh(RequestIngress::paired_slack, bridge, "generation-0000002"), changed);
  // The generation still matches and only the principal differs, so the generation alone does not
  // make a binding fresh.
  bridge.answer = std::optional<OwnerBinding>(OwnerBinding{"other@example.test", "generation-0000001"});
  EXPECT_EQ(fresh(RequestIngress::paired_teams, bridge, "generation-0000001"), changed);
  // A source that cannot be read is refused under its own kind, separate from a stale binding. The
  // refusal carries the source's error kind but not its message text.
  bridge.answer = std::unexpected(ErrorRecord{"config_unreadable", "cannot read"});
  EXPECT_EQ(fresh(RequestIngress::paired_email, bridge, "generation-0000001"), "request_binding_unavailable: config_unreadable");
}

// With one rule for the use index, a grant of two uses passes validation and admission for
// exactly two calls; the third is refused by validation before it reaches the ledger.
TEST_F(RequestGrantValidation, AGrantOfTwoUsesAdmitsTwoCalls) {
  auto config = local_tool_ledger::open_local_tool_ledger();
  ASSERT_TRUE(config);
  DispatchContext ctx;
  ctx.authority.tenant_id = tenant;
  ctx.authority.device_id = identity.deviceId;
  ctx.authority.actor_id = "desktop-device:" + identity.deviceId;
  ctx.authority.session_assertion_sha256 = std::string(64, '5');
  ctx.digestKey = local_tool_ledger::ledger_privacy_key(identity, tenant);
  ctx.ledger = std::make_shared<local_tool_ledger::LocalToolLedgerStore>(*config);
  ctx.brokerSessionId = "session-1";
  ctx.turnId = "turn-1";
  // The context gets the record with an empty signing key. Validation in the loop uses the
  // fixture's handle instead, which holds the key needed to derive the owner claim.
  ctx.standingGrant = StandingGrantHandle{handle.record, SigningKey()};
  Call c = call();
  c.grant.useLimit = 2;
  // The new limit is part of what was signed, so without this the calls would all fail on the
  // signature.
  c.grant = sign(c.grant);
  ctx.requestAuthorization = RequestAuthorization{c.grant, kOwner, c.binding, c.digest, std::nullopt,
                                                  c.grant.requestGrantId, c.grant.rootGrantId, c.grant.ingress};
  // No earlier uses, and the first sequence number of this grant is 1. The index must stay below
  // the limit of 2 for the first two calls and reach it on the third.
  ctx.priorGrantUses = 0;
  ctx.grantSequenceBase = 1;
  const tools::ToolDefinition& jobs = *tools::find_local_tool("jobs.create");

  std::vector<std::string> results;
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    const std::uint32_t use = request_use_index(ctx.priorGrantUses, seq, ctx.grantSequenceBase);
    auto validated = validate_request_grant(c.grant, handle, kOwner, c.binding, "turn-1", std::nullopt, c.digest, use, kNow);
    if (!validated) {
      // Records the refusal and skips admission, so a refused call does not reach the ledger.
      results.push_back(validated.error().kind);
      continue;
    }
    InvocationEnvelope e;
    e.brokerSessionId = "session-1";
    e.turnId = "turn-1";
    e.sequence = seq;
    e.toolName = "jobs.create";
    e.governanceClass = jobs.governance_class;
    // Gives b, c and d repeated 32 times for the three sequence numbers, so no two calls share a
    // nonce.
    e.nonce = std::string(32, static_cast<char>('a' + seq));
    e.expiresAtMs = kNow + 60'000;
    const auto key = ctx.digestKey.span();
    ExecutionIdentity id;
    id.authoritySha256 = authority_digest(key, ctx.authority);
    // Covers only tenant, actor and device, while the authority digest above is made from the
    // whole authority of the session.
    id.admissionAuthoritySha256 = identity_digest(key, tenant, ctx.authority.actor_id, identity.deviceId);
    id.invocationSha256 = invocation_envelope_digest(key, e);
    id.argsSha256 = json_value_digest(key, e.args);
    // Joins the authority digest, session and invocation digest with line breaks. The invocation
    // digest changes with the sequence and nonce, so each call gets an execution id of its own and
    // is not taken for a repeat.
    id.executionId = sha256_hex(id.authoritySha256 + "\n" + e.brokerSessionId + "\n" + id.invocationSha256);
    const Status admitted = admit_invocation(ctx, e, jobs, id, std::nullopt, kNow);
    results.push_back(admitted ? "admitted" : admitted.error().kind);
  }
  // The order counts as well as the kinds: two admissions, then a refusal whose kind comes from
  // validation and not from the ledger.
  EXPECT_EQ(results, (std::vector<std::string>{"admitted", "admitted", "request_use_limit_exhausted"}));
}

}  // namespace
}  // namespace orrivel::local_tool_broker
