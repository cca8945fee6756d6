/*
 * Turns authorization records into the exact bytes that are signed, signs and verifies such bytes,
 * and checks the shape of the ids and scope lists that records carry. To verify, a caller rebuilds
 * the message from the members of the record it read and passes it with the stored signature to
 * verify_grant_signature, so signing and verifying depend on the same members encoded in the same
 * order. The shape checks judge the text alone and leave comparison with the active tenant or
 * device to the caller. No function keeps state of its own between calls.
 */
#include "bridge/operator_authorization/signed_record.h"

#include <sodium.h>

#include <cstdlib>

#include "bridge/codec.h"
#include "bridge/text.h"

namespace orrivel {
namespace {


// Text ids: a byte-length range, no white space at either end, no control characters. Text that
// is not UTF-8 has no valid shape.
bool text_id_shape_ok(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  // This must come before the decoding loop, which steps through the text on the assumption that
  // it is well formed.
  if (!text::is_valid_utf8(text)) return false;
  if (text::trim(text).size() != text.size()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = text::decode_next(text, pos);
    // The test is on decoded characters, not bytes: U+00C5 is stored as C3 85, and a byte test
    // would wrongly refuse it for the 85, while U+0085 (C2 85) is refused as intended.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

// Every allowed character is ASCII, so a test byte by byte is enough; a byte of a multi-byte
// character matches no range. "routine.local" passes, "Routine.local" fails on the capital.
bool scope_shape_ok(std::string_view scope) {
  if (scope.empty() || scope.size() > 80) return false;
  for (char c : scope) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The name goes into the signed message, so a changed spelling would invalidate existing
// signatures. parse_basis in standing_grant.cpp reads the same spellings and has to change with
// it.
std::string_view grant_basis_name(GrantBasis basis) {
  switch (basis) {
    case GrantBasis::explicit_full_control: return "explicit_full_control";
    case GrantBasis::legacy_install_grant: return "legacy_install_grant";
  }
  // Reached just for a value outside the enumerators; the switch has no default, which lets a
  // compiler warn when a new enumerator lacks a case.
  return "explicit_full_control";
}

// As with the basis, this text is part of the signed request-grant message, so the spellings are a
// fixed format and not just labels.
std::string_view request_ingress_name(RequestIngress ingress) {
  switch (ingress) {
    case RequestIngress::desktop_composer: return "desktop_composer";
    case RequestIngress::paired_telegram: return "paired_telegram";
    case RequestIngress::paired_slack: return "paired_slack";
    case RequestIngress::paired_teams: return "paired_teams";
    case RequestIngress::paired_email: return "paired_email";
    case RequestIngress::voice: return "voice";
    case RequestIngress::scheduled: return "scheduled";
    case RequestIngress::deep_link: return "deep_link";
    case RequestIngress::local_ipc: return "local_ipc";
  }
  return "desktop_composer";
}

// The order of the items is part of the format. A member added to the record but not encoded here
// could be altered without breaking the signature. The length before each item keeps neighbours
// apart: tenant "ab" with device "c" and tenant "a" with device "bc" would otherwise both run
// together as "abc". Since revokedAtMs is covered, revoking a grant needs a new signature.
std::string standing_grant_signing_message(const StandingGrantRecord& r) {
  std::string m;
  encode_text_item(m, kStandingGrantDomainTag);
  encode_u32_item(m, r.schemaVersion);
  encode_text_item(m, r.tenantId);
  encode_text_item(m, r.deviceId);
  encode_text_item(m, r.grantId);
  encode_u64_item(m, r.generation);
  encode_u64_item(m, r.tombstoneGeneration);
  encode_text_item(m, grant_basis_name(r.basis));
  encode_text_list_item(m, r.scopes);
  encode_u64_item(m, r.issuedAtMs);
  encode_optional_u64_item(m, r.revokedAtMs);
  return m;
}

std::string grant_high_water_signing_message(const GrantHighWaterRecord& r) {
  std::string m;
  encode_text_item(m, kGrantHighWaterDomainTag);
  encode_u32_item(m, r.schemaVersion);
  encode_text_item(m, r.tenantId);
  encode_text_item(m, r.deviceId);
  encode_u64_item(m, r.deniedThroughGeneration);
  encode_u64_item(m, r.updatedAtMs);
  return m;
}

std::string request_grant_signing_message(const RequestGrant& g) {
  std::string m;
  encode_text_item(m, kRequestGrantDomainTag);
  encode_u32_item(m, g.schemaVersion);
  encode_text_item(m, g.requestGrantId);
  encode_text_item(m, g.tenantId);
  encode_text_item(m, g.deviceId);
  encode_text_item(m, g.ownerPrincipalClaim);
  encode_text_item(m, g.bindingGeneration);
  encode_text_item(m, g.rootGrantId);
  encode_text_item(m, request_ingress_name(g.ingress));
  encode_text_item(m, g.turnId);
  encode_optional_text_item(m, g.jobId);
  encode_text_item(m, g.standingGrantId);
  encode_text_item(m, g.sourceMessageSha256);
  encode_text_list_item(m, g.allowedEffectScopes);
  encode_text_list_item(m, g.authorizedTargets);
  encode_u64_item(m, g.issuedAtMs);
  encode_u64_item(m, g.expiresAtMs);
  encode_u32_item(m, g.useLimit);
  return m;
}

std::string sign_with_device_key(const SigningKey& key, std::string_view message) {
  auto sig = key.sign(message);
  return base64url_encode(sig);
}

Status verify_grant_signature(const DeviceIdentity& identity, std::string_view message, std::string_view signature,
                              std::string_view code) {
  return verify_grant_signature(identity.signing_key.public_key(), message, signature, code);
}

Status verify_grant_signature(const SigningKey::PublicKey& public_key, std::string_view message,
                              std::string_view signature, std::string_view code) {
  auto bytes = base64url_decode(signature);
  if (!bytes) return fail(authorization_error(code, "grant signature is not valid base64url"));
  // libsodium takes the signature as a bare pointer and reads 64 bytes from it, so a shorter
  // buffer must be refused before the call.
  if (bytes->size() != SigningKey::kSignatureBytes)
    return fail(authorization_error(code, "grant signature has the wrong length"));
  // sodium_init gives 0 the first time and 1 when already initialized, so repeating it here is
  // harmless; a negative result means the library cannot be used, and the process stops instead of
  // reporting a bad signature.
  if (sodium_init() < 0) std::abort();
  // libsodium refuses a non-canonical scalar and small-order points and keys.
  if (crypto_sign_verify_detached(bytes->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), public_key.data()) != 0)
    return fail(authorization_error(code, "grant signature verification failed"));
  return {};
}

ErrorRecord authorization_error(std::string_view code, std::string message) {
  return error_of_kind(code, std::move(message));
}

Status check_tenant_id(std::string_view tenant_id) {
  if (!text_id_shape_ok(tenant_id, 200)) return fail(authorization_error("tenant_invalid", "tenant id has an invalid shape"));
  return {};
}

// Upper case is refused so that one digest has one spelling, because device ids are compared as
// plain strings. The loop has no early exit, but once ok is false it stays false.
Status check_device_id(std::string_view device_id) {
  bool ok = device_id.size() == 64;
  for (char c : device_id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return fail(authorization_error("grant_device_invalid", "device id must be a lowercase SHA-256 digest"));
  return {};
}

Status check_grant_id(std::string_view grant_id, std::string_view label) {
  if (!parse_uuid(grant_id)) return fail(error_of_kind("grant_id_invalid", std::string(label) + " id is not a UUID"));
  return {};
}

Status check_request_context_id(std::string_view context_id, std::string_view label) {
  if (!text_id_shape_ok(context_id, 160))
    return fail(error_of_kind("request_context_invalid", std::string(label) + " id has an invalid shape"));
  return {};
}

// An empty list passes here. The order of the checks decides the code: too many scopes gives
// grant_scope_invalid before a malformed one can give request_scope_invalid.
Status check_scope_set(const std::vector<std::string>& scopes) {
  if (scopes.size() > 6) return fail(authorization_error("grant_scope_invalid", "grant scope set exceeds the bounded maximum"));
  for (const auto& scope : scopes)
    if (!scope_shape_ok(scope)) return fail(authorization_error("request_scope_invalid", "effect scope has an invalid shape"));
  // Strict "less than" between neighbours proves order and uniqueness together: for a, b, b the
  // step i = 2 compares b with b and fails. One set of scopes therefore has one accepted list, and
  // so one signed form.
  for (std::size_t i = 1; i < scopes.size(); ++i)
    if (!(scopes[i - 1] < scopes[i]))
      return fail(authorization_error("grant_scope_invalid", "grant scopes must be sorted and unique"));
  return {};
}

Status check_standing_scopes(const std::vector<std::string>& scopes) {
  if (scopes.empty()) return fail(authorization_error("grant_scope_invalid", "standing grant scope set must be non-empty"));
  return check_scope_set(scopes);
}

}  // namespace orrivel
