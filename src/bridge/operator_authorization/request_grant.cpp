/*
 * Converts request grants to and from JSON with a closed set of members, and derives a narrower
 * grant for one job from a parent grant. Parsing establishes shape and types only; the signature
 * is checked during derivation. Derivation reads the standing grant again under the lock, compares
 * it with the caller's handle, checks that the parent belongs to it and was signed by its key, and
 * only then signs the child with that key.
 */
#include "bridge/operator_authorization/request_grant.h"

#include <algorithm>

#include "bridge/codec.h"
#include "bridge/json_strict.h"
#include "bridge/operator_authorization/signed_record.h"

namespace orrivel {
namespace {

// Parsing searches this table, so an ingress left out of it is rejected as unknown even if it has
// a name. The list in the error message is kept separately and needs the same addition.
constexpr RequestIngress kIngresses[] = {
    RequestIngress::desktop_composer, RequestIngress::paired_telegram, RequestIngress::paired_slack,
    RequestIngress::paired_teams,     RequestIngress::paired_email,    RequestIngress::voice,
    RequestIngress::scheduled,        RequestIngress::deep_link,       RequestIngress::local_ipc,
};

constexpr std::string_view kFields[] = {
    "schemaVersion",   "requestGrantId",      "tenantId",            "deviceId",           "ownerPrincipalClaim",
    "bindingGeneration", "rootGrantId",       "ingress",             "turnId",             "jobId",
    "standingGrantId", "sourceMessageSha256", "allowedEffectScopes", "authorizedTargets", "issuedAtMs",
    "expiresAtMs",     "useLimit",            "signature",
};
// Counted from zero in kFields; inserting or removing a name ahead of jobId shifts it, and the
// exemption in the parser would then fall on another member.
constexpr std::size_t kJobIdField = 9;

std::unexpected<ErrorRecord> derivation_invalid(std::string message) {
  return fail(authorization_error("request_derivation_invalid", std::move(message)));
}

}  // namespace

// A value that is not a string is a type error, while a string matching no ingress is an unknown
// variant. The match is exact, including case.
Result<RequestIngress> parse_request_ingress(const nlohmann::json& value) {
  if (!value.is_string()) return fail(json::invalid_type_error(value, "variant identifier"));
  const auto& name = value.get_ref<const std::string&>();
  for (auto ingress : kIngresses)
    if (request_ingress_name(ingress) == name) return ingress;
  return fail(json::unknown_variant_error(name, {"desktop_composer", "paired_telegram", "paired_slack", "paired_teams",
                                                 "paired_email", "voice", "scheduled", "deep_link", "local_ipc"}));
}

nlohmann::ordered_json request_grant_to_json(const RequestGrant& g) {
  nlohmann::ordered_json out;
  out["schemaVersion"] = g.schemaVersion;
  out["requestGrantId"] = g.requestGrantId;
  out["tenantId"] = g.tenantId;
  out["deviceId"] = g.deviceId;
  out["ownerPrincipalClaim"] = g.ownerPrincipalClaim;
  out["bindingGeneration"] = g.bindingGeneration;
  out["rootGrantId"] = g.rootGrantId;
  out["ingress"] = request_ingress_name(g.ingress);
  out["turnId"] = g.turnId;
  // A grant without a job writes null here, although the parser also accepts input that lacks the
  // member.
  out["jobId"] = g.jobId ? nlohmann::ordered_json(*g.jobId) : nlohmann::ordered_json(nullptr);
  out["standingGrantId"] = g.standingGrantId;
  out["sourceMessageSha256"] = g.sourceMessageSha256;
  out["allowedEffectScopes"] = g.allowedEffectScopes;
  out["authorizedTargets"] = g.authorizedTargets;
  out["issuedAtMs"] = g.issuedAtMs;
  out["expiresAtMs"] = g.expiresAtMs;
  out["useLimit"] = g.useLimit;
  out["signature"] = g.signature;
  return out;
}

Result<RequestGrant> request_grant_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct RequestGrant"));
  // Unknown names are refused before missing ones are looked for, so a misspelt member is reported
  // under the name it was given and not as an absent field.
  TRY(json::reject_unknown_keys(value,
                                {"schemaVersion", "requestGrantId", "tenantId", "deviceId", "ownerPrincipalClaim",
                                 "bindingGeneration", "rootGrantId", "ingress", "turnId", "jobId", "standingGrantId",
                                 "sourceMessageSha256", "allowedEffectScopes", "authorizedTargets", "issuedAtMs",
                                 "expiresAtMs", "useLimit", "signature"}));
  // jobId is the one member that may be absent; with several others missing, the first in table
  // order is reported.
  for (std::size_t i = 0; i < std::size(kFields); ++i)
    if (i != kJobIdField && !value.contains(kFields[i])) return fail(json::missing_field_error(kFields[i]));
  RequestGrant g;
  g.schemaVersion = TRY(json::read_field<std::uint32_t>(value, "schemaVersion"));
  g.requestGrantId = TRY(json::read_field<std::string>(value, "requestGrantId"));
  g.tenantId = TRY(json::read_field<std::string>(value, "tenantId"));
  g.deviceId = TRY(json::read_field<std::string>(value, "deviceId"));
  g.ownerPrincipalClaim = TRY(json::read_field<std::string>(value, "ownerPrincipalClaim"));
  g.bindingGeneration = TRY(json::read_field<std::string>(value, "bindingGeneration"));
  g.rootGrantId = TRY(json::read_field<std::string>(value, "rootGrantId"));
  // The loop above has already established that the member is present, which at() needs, since it
  // throws on an absent key.
  g.ingress = TRY(parse_request_ingress(value.at("ingress")));
  g.turnId = TRY(json::read_field<std::string>(value, "turnId"));
  g.jobId = TRY(json::read_optional_field<std::string>(value, "jobId")).value;
  g.standingGrantId = TRY(json::read_field<std::string>(value, "standingGrantId"));
  g.sourceMessageSha256 = TRY(json::read_field<std::string>(value, "sourceMessageSha256"));
  g.allowedEffectScopes = TRY(json::read_field<std::vector<std::string>>(value, "allowedEffectScopes"));
  g.authorizedTargets = TRY(json::read_field<std::vector<std::string>>(value, "authorizedTargets"));
  g.issuedAtMs = TRY(json::read_field<std::uint64_t>(value, "issuedAtMs"));
  g.expiresAtMs = TRY(json::read_field<std::uint64_t>(value, "expiresAtMs"));
  g.useLimit = TRY(json::read_field<std::uint32_t>(value, "useLimit"));
  g.signature = TRY(json::read_field<std::string>(value, "signature"));
  return g;
}

Result<RequestGrant> derive_request_grant(const StandingGrantHandle& handle, const RequestGrant& parent,
                                          std::string_view context_id, std::uint32_t uses, std::uint64_t now_ms) {
  // The argument checks need no lock; the lock is taken only around the re-verification and the
  // signature, which a revocation or re-enabling must not interleave with.
  TRY(check_request_context_id(context_id, "job"));
  // With a parent limit of 3 uses and an expiry at 1000, asking for 3 uses at 999 passes; 0 uses,
  // 4 uses, or a time of 1000 is refused. Equal uses are allowed, so a child may have as many as
  // its parent.
  if (uses < 1 || uses > parent.useLimit || now_ms >= parent.expiresAtMs)
    return derivation_invalid("derived request grant must narrow the parent's uses and lifetime");
  GrantLock lock;
  return derive_request_grant_locked(lock, handle, parent, context_id, uses, now_ms);
}

Result<RequestGrant> derive_request_grant_locked(const GrantLock&, const StandingGrantHandle& handle,
                                                 const RequestGrant& parent, std::string_view context_id,
                                                 std::uint32_t uses, std::uint64_t now_ms) {
  // Repeated from the locking form because a caller already holding the lock enters here directly.
  TRY(check_request_context_id(context_id, "job"));
  if (uses < 1 || uses > parent.useLimit || now_ms >= parent.expiresAtMs)
    return derivation_invalid("derived request grant must narrow the parent's uses and lifetime");
  // The handle may have been obtained before this lock was taken, so the grant is read and
  // verified anew and compared with it; the steps below use the fresh copy and its key.
  auto fresh = TRY(read_verified_standing_grant(handle.record.tenantId, now_ms));
  TRY(ensure_standing_grant_unchanged(handle, fresh));
  // Re-enabling a revoked grant gives it a new id, so a parent issued under the earlier grant
  // fails here even though tenant and device still match.
  if (parent.tenantId != fresh.record.tenantId || parent.deviceId != fresh.record.deviceId ||
      parent.standingGrantId != fresh.record.grantId)
    return derivation_invalid("derived request grant does not match the live standing grant");
  // Re-signing an unchecked parent would turn a forged grant into a validly signed child.
  if (parent.schemaVersion != 2)
    return fail(authorization_error("request_schema_unknown", "request grant requires schema version 2"));
  TRY(verify_grant_signature(fresh.signing_key.public_key(), request_grant_signing_message(parent), parent.signature,
                             "request_signature_invalid"));

  // Copying keeps the owner, ingress, turn, root grant, scopes, targets and expiry of the parent.
  // A parent valid from 100 to 1000 and derived at 400 thus gives a child valid from 400 to 1000,
  // never longer than the parent.
  RequestGrant child = parent;
  child.schemaVersion = 2;
  child.requestGrantId = uuid_v4();
  // The checked context id takes the place of any job id the parent carried.
  child.jobId = std::string(context_id);
  child.issuedAtMs = now_ms;
  child.useLimit = uses;
  // Until this line the child still holds the parent's signature, so signing has to follow the
  // last field change.
  child.signature = sign_with_device_key(fresh.signing_key, request_grant_signing_message(child));
  return child;
}

}  // namespace orrivel
