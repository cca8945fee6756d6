/*
 * Decides whether a signed request grant covers one use by a given owner in a given turn or job.
 * validate_request_grant checks the caller's values, takes the grant lock, reads the standing
 * grant afresh and tests the request grant against it: shape, signature, owner, scopes, lifetime,
 * uses and context. The result carries the claim key and the use index.
 * check_request_binding_fresh is a separate step on that result, asking whether the owner's
 * pairing still stands. Uses are compared with the limit here but not counted.
 */
#include "bridge/local_tool_broker/request_grant_validation.h"

#include <algorithm>
#include <array>

#include "bridge/operator_authorization/signed_record.h"
#include "bridge/secure_random.h"
#include "bridge/slack_remote.h"
#include "bridge/email_remote.h"
#include "bridge/teams_remote.h"
#include "bridge/telegram_remote.h"
#include "bridge/text.h"

namespace orrivel::local_tool_broker {
namespace {

// Separates target claims from every other keyed digest of the device; it must never change
// once claims exist.
constexpr std::string_view kTargetClaimLabel = "orrivel-studio.request-grant.target-claim.v0001";
// Catches an edit that changes the label's length; one that keeps it at 47 bytes still compiles.
static_assert(kTargetClaimLabel.size() == 47);

// The effect scopes an owner speaking directly may allow without the standing grant naming them.
constexpr std::array<std::string_view, 5> kBuiltInScopes = {
    "browser.managed", "desktop.scoped_control", "git.normal_push", "integration.setup", "routine.external",
};

ErrorRecord refused(std::string_view code, std::string message) { return authorization_error(code, std::move(message)); }

// Capital letters are refused, unlike in is_device_keyed_claim. Digests are compared as text
// later, so two spellings of one digest would not match.
bool is_lower_sha256(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status check_digest(std::string_view digest) {
  if (!is_lower_sha256(digest)) return fail(refused("request_digest_invalid", "source message digest must be lowercase SHA-256 hex"));
  return {};
}

// Accepts 1 to 160 bytes of valid UTF-8 with nothing to trim at either end and no control
// characters.
Status check_owner_principal(std::string_view principal) {
  bool ok = !principal.empty() && principal.size() <= 160 && text::is_valid_utf8(principal) &&
            text::trim(principal).size() == principal.size();
  // The loop runs only while ok holds, so text that failed the UTF-8 check is never decoded.
  for (std::size_t pos = 0; ok && pos < principal.size();) {
    const char32_t c = text::decode_next(principal, pos);
    // Refuses code points 0 to 31 and 127 to 159; 32 and 160 are the nearest ones that pass.
    ok = c >= 32 && !(c >= 127 && c <= 159);
  }
  if (!ok) return fail(refused("request_owner_invalid", "owner principal has an invalid shape"));
  return {};
}

// Used for the caller's generation and for the grant's. For the desktop composer the generation is
// compared with a standing grant id, so such ids have to fit this shape as well.
Status check_binding_generation(std::string_view generation) {
  const bool ok = generation.size() >= 16 && generation.size() <= 160 &&
                  std::all_of(generation.begin(), generation.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
                  });
  if (!ok) return fail(refused("request_binding_invalid", "binding generation has an invalid shape"));
  return {};
}

Status check_request_targets(const std::vector<std::string>& targets) {
  // A target that does not begin with "action:" must have the form of a claim, so a plain path or
  // address cannot stand in a grant. An empty list passes.
  const bool shapes = targets.size() <= 128 && std::all_of(targets.begin(), targets.end(), [](const std::string& t) {
                        return t.starts_with("action:") || is_device_keyed_claim(t);
                      });
  if (!shapes)
    return fail(refused("request_target_invalid", "serialized request targets must be action enums or device-keyed claims"));
  // Canonical means sorted and free of duplicates. The list "action:b", "action:a" is refused, and
  // so is "action:a" given twice; the grant is compared with the sorted copy and never rearranged.
  std::vector<std::string> canonical = targets;
  std::sort(canonical.begin(), canonical.end());
  canonical.erase(std::unique(canonical.begin(), canonical.end()), canonical.end());
  if (canonical != targets) return fail(refused("request_target_invalid", "request targets are not canonical"));
  return {};
}

// Only the ingress kinds with a case of their own are judged here. Any other passes, and
// speaks_directly and check_request_binding_fresh then decide what it is good for.
Status check_request_ingress(const RequestGrant& grant) {
  switch (grant.ingress) {
    case RequestIngress::deep_link:
    case RequestIngress::local_ipc:
      return fail(refused("request_ingress_untrusted", "deep-link and local-IPC ingress cannot mint owner authority"));
    case RequestIngress::scheduled:
      if (!grant.jobId)
        return fail(refused("scheduled_derivation_invalid", "scheduled request grants require an explicit derived job id"));
      return {};
    case RequestIngress::voice:
      return fail(refused("request_ingress_untrusted", "request ingress does not establish direct or derived owner authority"));
    default: return {};
  }
}

// Decides who gets the built-in scopes. A scheduled grant is not in the list, so it can use only
// what the standing grant names.
bool speaks_directly(RequestIngress ingress) {
  return ingress == RequestIngress::desktop_composer || ingress == RequestIngress::paired_telegram ||
         ingress == RequestIngress::paired_slack || ingress == RequestIngress::paired_teams ||
         ingress == RequestIngress::paired_email;
}

Status check_effect_scopes(const RequestGrant& grant, const std::vector<std::string>& standing_scopes) {
  for (const std::string& scope : grant.allowedEffectScopes) {
    // Binary search needs both lists in ascending order, so a new entry in kBuiltInScopes must go
    // in its sorted place. For example, "git.normal_push" passes for a paired Slack request even
    // when the standing grant lacks it, but not for a scheduled one.
    const bool allowed = std::binary_search(standing_scopes.begin(), standing_scopes.end(), scope) ||
                         (speaks_directly(grant.ingress) &&
                          std::binary_search(kBuiltInScopes.begin(), kBuiltInScopes.end(), std::string_view(scope)));
    if (!allowed)
      return fail(refused("request_scope_denied", "request ingress and standing grant do not authorize effect scope " + scope));
  }
  return {};
}

Status check_request_lifetime(const RequestGrant& grant, std::uint64_t now_ms) {
  // The times are unsigned, so subtracting is only sound once the order is known. Issued at 2,000
  // and expiring at 1,000 would otherwise wrap to a huge lifetime.
  const bool ordered = grant.issuedAtMs < grant.expiresAtMs;
  const std::uint64_t lifetime = ordered ? grant.expiresAtMs - grant.issuedAtMs : 0;
  if (grant.jobId) {
    // A job id buys the longer limit: a lifetime of 600,000 ms passes with one and fails without.
    if (!ordered || lifetime > 14'400'000)
      return fail(refused("request_lifetime_invalid", "job request grant lifetime must be positive and no longer than four hours"));
  } else if (!ordered || lifetime > 300'000) {
    return fail(refused("request_lifetime_invalid", "request grant lifetime must be positive and no longer than five minutes"));
  }
  if (grant.useLimit < 1 || grant.useLimit > 128)
    return fail(refused("request_use_limit_invalid", "request grant use limit must be between 1 and 128"));
  // The issue time counts as valid and the expiry does not. A grant issued at 1,000 and expiring
  // at 301,000 works from 1,000 up to 300,999.
  if (now_ms < grant.issuedAtMs) return fail(refused("request_not_yet_valid", "request grant issue time is in the future"));
  if (now_ms >= grant.expiresAtMs) return fail(refused("request_expired", "request grant has expired"));
  return {};
}

Status check_context(const RequestGrant& grant, std::string_view turn_id, const std::optional<std::string>& job_id) {
  // A job grant is matched by job id alone, whatever the turn. A grant without a job needs the
  // same turn and a call that names no job either, so a turn's grant cannot be carried into a job.
  const bool matches = grant.jobId ? job_id == grant.jobId : !job_id && turn_id == grant.turnId;
  if (!matches) return fail(refused("request_context_mismatch", "request grant does not match the broker turn/job context"));
  return {};
}

// Every check of the grant's own fields, in order (steps 7 to 19).
Status check_grant_shape(const RequestGrant& grant, std::string_view owner_principal, std::string_view binding_generation) {
  // The first failing check gives the error, so reordering these lines changes what a grant with
  // several faults reports.
  if (grant.schemaVersion != 2) return fail(refused("request_schema_unknown", "request grant requires schema version 2"));
  TRY(check_grant_id(grant.requestGrantId, "request grant"));
  TRY(check_tenant_id(grant.tenantId));
  TRY(check_device_id(grant.deviceId));
  // The principal and the first generation come from the caller, not from the grant. They are
  // checked here because both are later compared with the grant's values.
  TRY(check_owner_principal(owner_principal));
  TRY(check_binding_generation(binding_generation));
  TRY(check_binding_generation(grant.bindingGeneration));
  TRY(check_grant_id(grant.rootGrantId, "root request grant"));
  if (!is_device_keyed_claim(grant.ownerPrincipalClaim))
    return fail(refused("request_owner_invalid", "request grant owner principal claim is malformed"));
  TRY(check_request_context_id(grant.turnId, "turn"));
  if (grant.jobId) TRY(check_request_context_id(*grant.jobId, "job"));
  TRY(check_grant_id(grant.standingGrantId, "standing grant"));
  TRY(check_digest(grant.sourceMessageSha256));
  TRY(check_scope_set(grant.allowedEffectScopes));
  return check_request_targets(grant.authorizedTargets);
}

// The caller must hold the GrantLock. The standing grant is read again first, and from then on the
// checks use that fresh copy instead of the handle passed in.
Result<ValidatedRequestGrant> validate_locked(const RequestGrant& grant, const StandingGrantHandle& standing,
                                              std::string_view owner_principal, std::string_view binding_generation,
                                              std::string_view turn_id, const std::optional<std::string>& job_id,
                                              std::string_view source_message_sha256, std::uint32_t use_index,
                                              std::uint64_t now_ms) {
  // The fresh handle carries the device key; it is wiped when the handle goes, on every path.
  const StandingGrantHandle fresh = TRY(read_verified_standing_grant(standing.record.tenantId, now_ms));
  // Stops a request admitted under one standing grant from going on under another that has
  // replaced it in the meantime.
  TRY(ensure_standing_grant_unchanged(standing, fresh));
  TRY(check_grant_shape(grant, owner_principal, binding_generation));
  if (grant.tenantId != fresh.record.tenantId)
    return fail(refused("request_tenant_mismatch", "request grant tenant differs from its standing grant"));
  if (grant.deviceId != fresh.record.deviceId)
    return fail(refused("request_device_mismatch", "request grant device differs from its standing grant"));
  if (grant.standingGrantId != fresh.record.grantId)
    return fail(refused("request_standing_mismatch", "request grant names a different standing grant"));
  // The public key comes from the standing grant's own signing key, so the device checks a
  // signature it made itself. The checks above concern only form and matching ids; the ones that
  // grant anything come after this.
  TRY(verify_grant_signature(fresh.signing_key.public_key(), request_grant_signing_message(grant), grant.signature,
                             "request_signature_invalid"));
  SecretBytes key = target_claim_key(fresh.signing_key);
  // The grant holds a claim, not the principal's text, so the caller's principal is turned into a
  // claim the same way and compared. The "principal:" prefix keeps it apart from claims over other
  // kinds of text.
  if (device_keyed_target_claim(key.span(), "principal:" + std::string(owner_principal)) != grant.ownerPrincipalClaim)
    return fail(refused("request_owner_mismatch", "request grant is bound to a different owner principal"));
  if (binding_generation != grant.bindingGeneration)
    return fail(refused("request_binding_stale", "request grant pairing or native binding generation is stale"));
  TRY(check_request_ingress(grant));
  TRY(check_effect_scopes(grant, fresh.record.scopes));
  TRY(check_request_lifetime(grant, now_ms));
  // The index counts from zero: a limit of 3 admits 0, 1 and 2.
  if (use_index >= grant.useLimit)
    return fail(refused("request_use_limit_exhausted", "request grant has no uses remaining"));
  TRY(check_context(grant, turn_id, job_id));
  if (source_message_sha256 != grant.sourceMessageSha256)
    return fail(refused("request_digest_mismatch", "request grant does not match the source-message digest"));
  // The claim key moves into the result, so its holder can compute further target claims without
  // the device's signing key.
  return ValidatedRequestGrant{grant, std::string(owner_principal), std::move(key), use_index};
}

}  // namespace

// The length is 5 bytes of prefix plus 64 hex digits. This judges the form only and does not show
// that the device made the claim.
bool is_device_keyed_claim(std::string_view text) {
  return text.size() == 69 && text.starts_with("hmac:") && std::all_of(text.begin() + 5, text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The key is the SHA-256 of the label followed by the device seed. It is therefore the same each
// time for one device, and changing either part would leave existing claims unmatched.
SecretBytes target_claim_key(const SigningKey& device_key) {
  std::string input(kTargetClaimLabel);
  const auto seed = device_key.seed();
  input.append(reinterpret_cast<const char*>(seed.data()), seed.size());
  Sha256 digest = sha256(input);
  // The buffer contains the seed, and the digest is the key itself, so both are zeroed once used.
  // The key has to be built before its digest is wiped.
  secure_zero(input.data(), input.size());
  SecretBytes key(digest);
  secure_zero(digest.data(), digest.size());
  return key;
}

// The same key and text give the same claim, so claims can be compared without storing the text. A
// caller that needs to separate kinds of text must put the kind into the text.
std::string device_keyed_target_claim(std::span<const std::uint8_t> key, std::string_view text) {
  std::string message(kTargetClaimLabel);
  message.append(text);
  const Sha256 mac = hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), message);
  return "hmac:" + hex_encode(mac);
}

Result<ValidatedRequestGrant> validate_request_grant(const RequestGrant& grant, const StandingGrantHandle& standing,
                                                     std::string_view owner_principal,
                                                     std::string_view binding_generation, std::string_view turn_id,
                                                     const std::optional<std::string>& job_id,
                                                     std::string_view source_message_sha256, std::uint32_t use_index,
                                                     std::uint64_t now_ms) {
  // The caller's own values are checked before the lock is taken, so a malformed call fails
  // without waiting for it.
  TRY(check_request_context_id(turn_id, "turn"));
  if (job_id) TRY(check_request_context_id(*job_id, "job"));
  TRY(check_digest(source_message_sha256));
  // Held until the function returns, so reading the standing grant and judging the request against
  // it happen under one lock.
  GrantLock lock;
  return validate_locked(grant, standing, owner_principal, binding_generation, turn_id, job_id, source_message_sha256,
                         use_index, now_ms);
}

namespace {

using OwnerBindingReader = Result<std::optional<OwnerBinding>> (*)();

Result<std::optional<OwnerBinding>> telegram_binding_record() {
  auto binding = telegram_remote::telegram_owner_binding();
  if (!binding) return fail(binding.error().kind, binding.error().message);
  return std::move(*binding);
}

Result<std::optional<OwnerBinding>> teams_binding_record() { return teams_remote::teams_owner_binding(); }

// Each paired ingress and the reader of its bridge's live binding; an ingress without one has no
// binding.
constexpr std::array<std::pair<RequestIngress, OwnerBindingReader>, 4> kOwnerBindingReaders{{
    {RequestIngress::paired_telegram, telegram_binding_record},
    {RequestIngress::paired_slack, slack_remote::slack_owner_binding},
    {RequestIngress::paired_teams, teams_binding_record},
    {RequestIngress::paired_email, email_remote::email_owner_binding},
}};

}  // namespace

// An unlisted ingress gives a successful but empty answer, not an error. The reader runs on every
// call, so nothing is cached.
Result<std::optional<OwnerBinding>> OwnerBindingSource::owner_binding(RequestIngress ingress) const {
  for (const auto& [listed, reader] : kOwnerBindingReaders)
    if (listed == ingress) return reader();
  return std::optional<OwnerBinding>();
}

const OwnerBindingSource& channel_owner_bindings() {
  static const OwnerBindingSource bridges;
  return bridges;
}

// Expects the result of validate_request_grant. It is needed because a grant can still be
// correctly signed and in time after its pairing has been removed or renewed.
Status check_request_binding_fresh(const ValidatedRequestGrant& validated, std::string_view standing_grant_id,
                                   const OwnerBindingSource& bindings) {
  const RequestGrant& grant = validated.grant;
  const ErrorRecord inactive = refused("request_binding_stale", "the owner pairing or native binding is no longer active");
  std::optional<OwnerBinding> current;
  switch (grant.ingress) {
    case RequestIngress::desktop_composer:
      // The desktop has no bridge to ask. The principal is compared with itself and so matches;
      // what really counts is that the grant's generation equals the standing grant id passed in.
      current = OwnerBinding{validated.owner_principal, std::string(standing_grant_id)};
      break;
    case RequestIngress::paired_telegram:
    case RequestIngress::paired_slack:
    case RequestIngress::paired_teams:
    case RequestIngress::paired_email: {
      // There are three outcomes: a reader's error becomes "request_binding_unavailable" with the
      // error's kind as its message, an empty answer means no active pairing, and a binding goes
      // on to the comparison below.
      auto answer = bindings.owner_binding(grant.ingress);
      if (!answer) return fail(refused("request_binding_unavailable", answer.error().kind));
      if (!*answer) return fail(inactive);
      current = std::move(*answer);
      break;
    }
    // Scheduled grants end here as well, since there is no live binding to compare them with.
    default: return fail(inactive);
  }
  // Both parts must match: pairing the same owner again under a new generation still ends the
  // older grants.
  if (current->principal != validated.owner_principal || current->bindingGeneration != grant.bindingGeneration)
    return fail(refused("request_binding_stale", "the owner pairing principal or generation changed"));
  return {};
}

}  // namespace orrivel::local_tool_broker
